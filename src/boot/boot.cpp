// The boot and reboot sequences the init program drives (devinit, sysinit,
// post_sysinit, init_start, init_stop, init_restart) and the small system
// services they use.
//
// Each step of init_start and init_stop names itself as the crash report's
// post info and in the debug trace at level 3 ("init_start: start_lan").

#include <fcntl.h>
#include <signal.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "boot/boot.h"
#include "boot/boot_internal.h"
#include "boot/defaults.h"
#include "core/hooks.h"
#include "firewall/firewall.h"
#include "lan/lan.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

namespace {

// Boards by the platform's numbers.
constexpr int BOARD_KENDIN_SWITCH = 11023;  // KS8995M switch on SPI
// start_post_sysinit sets vlan2hwname to "et0" when getRouterBrand returns this number or the next
// one. Other boards keep what the store holds.
constexpr int BOARD_VLAN2_ET0_A = 23318;    // second VLAN on hardware "et0"
constexpr int BOARD_VLAN2_ET0_B = 18199;

constexpr unsigned long MOUNT_FLAGS = 0xc0ed0000;  // the old magic word; no flags
// Compared with four flash bytes read most significant first, so the flash holds 20 02 11 03 in
// that order.
constexpr std::uint32_t COMPEX_WP188_MAGIC = 0x20021103;
// These three offsets count from the start of the RedBoot partition, not of the whole flash. The
// two MAC fields lie 8 bytes apart and 6 bytes of each are read.
constexpr long COMPEX_MAGIC_OFFSET = 0x1f800;
constexpr long COMPEX_MAC0_OFFSET = 0x1f810;
constexpr long COMPEX_MAC1_OFFSET = 0x1f818;

constexpr const char *DEFAULT_HOSTNAME = "tarvix";

// Adds no newline of its own, so a text that should end its line must carry one.
void progress(const char *text) { std::fputs(text, stderr); }

// ---- File systems and nodes ---------------------------------------------------

// True when path is the root of a mount: it lies on another device than its
// parent directory.
bool is_mountpoint(const char *path) {
    struct stat st, parent;
    if (stat(path, &st) != 0) return false;
    std::string up = std::string(path) + "/..";
    if (stat(up.c_str(), &parent) != 0) return false;
    // The second test is for "/", whose ".." is itself: the device is the same there, but so is
    // the inode. A path that cannot be examined has already counted as not mounted.
    return st.st_dev != parent.st_dev || st.st_ino == parent.st_ino;
}

// A file system is mounted only where none is yet: a second proc or sysfs
// is no use, and a fresh /tmp or /dev over one in use would hide what is
// there (the store, device nodes the kernel made, the settings bound over
// /proc/sys).
void mount_once(const char *source, const char *target, const char *type, const char *data) {
    // A missing target is skipped without a message, so a directory has to exist before its mount
    // is tried. This is why start_devinit mounts /proc and /sys before the targets below them and
    // makes /dev/pts before devpts.
    if (!d_exists(target) || is_mountpoint(target)) return;
    if (mount(source, target, type, MOUNT_FLAGS, data) != 0)
        vx_debug(1, "devinit: cannot mount %s on %s: %s", type, target, std::strerror(errno));
}

// A character device node with exactly this mode; an existing node of the
// same device keeps its place and gets the mode.
void make_node(const char *path, unsigned major_no, unsigned minor_no, mode_t mode) {
    dev_t dev = makedev(major_no, minor_no);
    // EEXIST goes on to the check below, while any other failure ends here. mknod cuts the mode by
    // the umask, so the chmod is needed for a new node as well as for an existing one.
    if (mknod(path, S_IFCHR | mode, dev) != 0 && errno != EEXIST) return;
    struct stat st;
    // lstat does not follow a symbolic link, and type and device number must both match. Anything
    // else found at this path keeps its mode.
    if (lstat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev) chmod(path, mode);
}

// A directory with this mode when it is created; an existing one is left as
// it is.
void make_dir(const char *path, mode_t mode) {
    // mkdir applies the umask: under 022, a request for 01777 would lose write permission for
    // group and others. The chmod puts the exact mode back, and runs only for a directory made
    // here.
    if (mkdir(path, mode) == 0) chmod(path, mode);
}

// ---- Running board programs ---------------------------------------------------

// A fixed program of the image, run when the image has it.
void run_if_present(const char *path) {
    if (access(path, X_OK) == 0) eval_va(path, nullptr);
}

// The message may be null, as it is for follow-up modules of one group. One string can name
// several modules separated by spaces. No result is looked at, so the boot goes on whether or not
// a module loads.
void load(const char *message, const char *modules) {
    if (message) progress(message);
    vx_debug(3, "modules: %s", modules);
    insmod(modules);
}

// mtdoops_dev: a partition number or name.
bool valid_mtd_device(const char *dev) {
    // Accepts 1 to 31 characters, each a letter, digit, '_' or '-'. The text is appended to
    // "mtddev=" as a module argument, so "mtd3" passes while "mtd3 x=1", with its space and '=',
    // is refused.
    std::size_t len = std::strlen(dev);
    if (len == 0 || len > 31) return false;
    for (const char *p = dev; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-') return false;
    return true;
}

// ---- MAC addresses ------------------------------------------------------------

void port_up(const char *port) { ifconfig(port, IFUP, "0.0.0.0", nullptr); }
void port_down(const char *port) { ifconfig(port, 0, "0.0.0.0", nullptr); }

void store_first_mac(const std::string &mac) {
    nvram_set("et0macaddr_safe", mac.c_str());
    nvram_set("et0macaddr", mac.c_str());
}

// Of the 16 bytes read, 0 to 5 are the address of ixp0 and 6 to 11 that of ixp1; the last four are
// not used. Each address is judged separately, and only the first also goes to the store. A failed
// read changes nothing.
void macs_from_eeprom(void) {
    unsigned char eeprom[16];
    if (!board_read_eeprom(eeprom, sizeof eeprom)) return;
    if (usable_mac(eeprom)) {
        std::string mac = format_mac(eeprom);
        store_first_mac(mac);
        set_hwaddr("ixp0", mac.c_str());
    }
    if (usable_mac(eeprom + 6)) set_hwaddr("ixp1", format_mac(eeprom + 6).c_str());
}

// Runs after macs_from_eeprom, so addresses found here replace those from the EEPROM. Without a
// RedBoot partition, a successful read and the right magic word it returns before touching a port.
void detect_compex(void) {
    int part = getMTD("RedBoot");
    if (part < 0) return;
    std::string dev = mtd_block_path(part);
    unsigned char word[4];
    if (!board_read_at(dev.c_str(), COMPEX_MAGIC_OFFSET, word, sizeof word)) return;
    if (read_be32(word) != COMPEX_WP188_MAGIC) return;
    progress("Compex WP188 detected\n");
    // Both ports are down while their addresses change and come up again at the end, even when
    // neither address was usable.
    port_down("ixp0");
    port_down("ixp1");
    unsigned char mac[6];
    // A failed read or an unusable address skips only this port: the store and ixp0 keep what they
    // had, and ixp1 is still tried.
    if (board_read_at(dev.c_str(), COMPEX_MAC0_OFFSET, mac, sizeof mac) && usable_mac(mac)) {
        std::string text = format_mac(mac);
        std::fprintf(stderr, "configure IXP0 to %s\n", text.c_str());
        store_first_mac(text);
        set_hwaddr("ixp0", text.c_str());
    }
    if (board_read_at(dev.c_str(), COMPEX_MAC1_OFFSET, mac, sizeof mac) && usable_mac(mac)) {
        std::string text = format_mac(mac);
        std::fprintf(stderr, "configure IXP1 to %s\n", text.c_str());
        set_hwaddr("ixp1", text.c_str());
    }
    port_up("ixp0");
    port_up("ixp1");
}

// The whole name must match, including upper and lower case; a longer variant of a listed name
// does not count.
bool is_board(const std::string &name, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (name == n) return true;
    return false;
}

// ---- Steps of the sequences ---------------------------------------------------

// A step with a post info: the name of the operation about to run.
void step(const char *sequence, const char *name, void (*op)(void)) {
    // Set before the operation runs, so that a crash inside it is reported under this step's name
    // and not the one before.
    airbag_setpostinfo(name);
    vx_debug(3, "%s: %s", sequence, name);
    op();
}

// A step without a post info.
void plain_step(const char *sequence, const char *what) { vx_debug(3, "%s: (%s)", sequence, what); }

void copy_lazy_wds(void) { nvram_set("wl0_lazy_wds", nvram_safe_get("wl_lazy_wds")); }

void write_loginprompt(void) {
    // Used only in the log message below, to name the setting that held the bad value. An
    // alternate_name that exists wins over the board name even when it is empty.
    const char *key = nvram_exists("alternate_name") ? "alternate_name" : "VX_BOARD";
    std::string board = nvram_exists("alternate_name") ? nvram_safe_get("alternate_name") : board_name();
    if (!is_single_line(board)) {  // a line break would add lines to the prompt
        vx_logerror("boot", "%s holds a line break; the board's own name is shown", key);
        board = getBoardName();
    }
    std::string text = strprintf("%s (build %d, %s) - free software, no warranty\n", BUILD_PRODUCT, BUILD_REVISION,
                                 BUILD_FLAVOUR);
    text += strprintf("Release: %s\n", BUILD_DATE);
    text += "Board: " + board + "\n";
    write_file("/tmp/loginprompt", text, MODE_FILE);
}

}  // namespace

// An empty VX_BOARD counts as unset. The result is more than a label: start_sysinit compares it
// with fixed names to choose drivers, so a stored name changes what gets loaded.
std::string board_name(void) {
    const char *stored = nvram_safe_get("VX_BOARD");
    return *stored ? stored : getBoardName();
}

// With phy 0 and led 4 this writes "phy0tpt" to the trigger file of generic_4, which ties the LED
// to that radio's throughput. start_sysinit pairs phy 0 to 3 with LEDs 4 to 7 this way.
void set_led_trigger(int phy, int led) {
    char trigger[32];
    char name[32];
    vx_snprintf(trigger, sizeof trigger, "phy%dtpt", phy);
    vx_snprintf(name, sizeof name, "generic_%d", led);
    std::string path = std::string("/sys/devices/platform/leds-gpio/leds/") + name + "/trigger";
    writeproc(path.c_str(), trigger);
}

// Runs twice in a boot, from start_post_sysinit and again from start_init_start, so whatever is
// added here, or to /etc/preinit, must stand being repeated.
void apply_net_tuning(void) {
    run_if_present("/etc/preinit");
    start_conntrack();
    // Where the kernel lists its algorithms, one write of the name selects one, and the return
    // keeps the older switches below untouched.
    if (f_exists("/proc/sys/net/ipv4/tcp_available_congestion_control")) {
        writeprocsysnet("ipv4/tcp_congestion_control", nvram_default_get("tcp_congestion_control", "westwood"));
        return;
    }
    // Kernels with one switch per algorithm.
    bool westwood = nvram_match("tcp_congestion_control", "westwood");
    bool bic = nvram_match("tcp_congestion_control", "bic");
    writeprocsysnet("ipv4/tcp_westwood", westwood ? "1" : "0");
    // Exactly one of the three switches gets 1. "westwood" gives 1, 0, 0 for westwood, vegas and
    // bic; "bic" gives 0, 0, 1; any other value gives 0, 1, 0 and so vegas.
    writeprocsysnet("ipv4/tcp_vegas_cong_avoid", westwood || bic ? "0" : "1");
    writeprocsysnet("ipv4/tcp_bic", bic ? "1" : "0");
    writeprocsysnet("ipv4/tcp_vegas_alpha", nvram_default_get("net.ipv4.vegas_alpha", "3"));
    writeprocsysnet("ipv4/tcp_vegas_beta", nvram_default_get("net.ipv4.vegas_beta", "3"));
}

void start_devinit(void) {
    unlink("/etc/nvram/.lock");
    mount_once("proc", "/proc", "proc", nullptr);
    mount_once("sysfs", "/sys", "sysfs", nullptr);
    mount_once("debugfs", "/sys/kernel/debug", "debugfs", nullptr);
    // Has to be asked before the mount, because afterwards /tmp would be a mount point either way.
    // Only a /tmp that was not mounted before gets the mode 01777; one already in use keeps its
    // own.
    bool fresh_tmp = !is_mountpoint("/tmp");
    mount_once("ramfs", "/tmp", "ramfs", nullptr);
    if (fresh_tmp) chmod("/tmp", 01777);

    // No user-space helper for kernel events: hotplug2 takes them.
    writeproc("/proc/sys/kernel/hotplug", "\n");
    mount_once("none", "/dev", "tmpfs", "size=512K,mode=0755");

    // The nodes come after the /dev mount, which would otherwise hide them under the new file
    // system.
    make_node("/dev/console", 5, 1, 0600);
    make_node("/dev/null", 1, 3, 0666);
    make_dir("/dev/pts", 0700);
    make_node("/dev/nvram", 229, 0, 0600);     // the whole configuration, secrets included
    make_node("/dev/watchdog", 10, 130, 0600);  // opening it arms the watchdog
    mount_once("devpts", "/dev/pts", "devpts", nullptr);
    mount_once("usbfs", "/proc/bus/usb", "usbfs", nullptr);

    make_dir("/tmp/www", 0700);
    // Matters only when /tmp was mounted before this run, since a fresh ramfs starts empty.
    unlink("/tmp/nvram/.lock");
    make_dir("/tmp/nvram", 0700);
    // make_dir creates one level at a time, so this directory must precede the ones under /var,
    // and /var/lock must precede /var/lock/subsys.
    make_dir("/tmp/var", 0755);  // /var on the router
    make_dir("/tmp/services", 0755);
    make_dir("/tmp/eap_identities", 0700);
    make_dir("/var/lock", 01777);
    make_dir("/var/lock/subsys", 0755);
    make_dir("/var/log", 0755);
    make_dir("/var/run", 0755);
    make_dir("/var/tmp", 01777);

    progress("starting hotplug\n");
    run_if_present("/etc/hotplug2.startup");

    // The module name and the qdisc name change together. Any svqos_aqd value other than the three
    // tested below keeps this sfq pair.
    const char *module = "sch_sfq";
    const char *qdisc = "sfq";
    if (nvram_match("svqos_aqd", "codel")) {
        module = "sch_codel";
        qdisc = "codel";
    } else if (nvram_match("svqos_aqd", "fq_codel")) {
        module = "sch_fq_codel";
        qdisc = "fq_codel";
    } else if (nvram_match("svqos_aqd", "pie")) {
        module = "sch_pie";
        qdisc = "pie";
    }
    // Loaded before its name is written, since the kernel takes as default only a qdisc it can
    // find.
    load(nullptr, module);
    writeprocsysnet("core/default_qdisc", qdisc);
    // bbr overrides the choice above: with svqos_aqd "pie", the default is first set to pie and
    // then replaced by fq_codel.
    if (nvram_match("tcp_congestion_control", "bbr")) {
        load(nullptr, "sch_fq_codel");
        writeprocsysnet("core/default_qdisc", "fq_codel");
    }

    // A flash partition named "oops" wins and is passed by number, so partition 5 gives
    // "mtddev=5". Only without one do the mtdoops settings count.
    int oops = getMTD("oops");
    if (oops >= 0) {
        std::string arg = "mtddev=" + std::to_string(oops);
        eval_va("insmod", "mtdoops", arg.c_str(), nullptr);
    } else if (nvram_matchi("mtdoops", 1)) {
        const char *dev = nvram_safe_get("mtdoops_dev");
        if (valid_mtd_device(dev)) {
            std::string arg = std::string("mtddev=") + dev;
            eval_va("insmod", "mtdoops", arg.c_str(), nullptr);
        } else {
            vx_logerror("devinit", "mtdoops_dev \"%s\" is not a flash partition", dev);
        }
    }
    progress("done\n");
}

void start_devinit_arch(void) {}

void start_sysinit(void) {
    make_node("/dev/gpio", 127, 0, 0600);
    make_node("/dev/rtc", 254, 0, 0644);
    make_node("/dev/crypto", 10, 70, 0644);
    // The archive unpacked into / further down needs the root file system writable.
    eval_va("mount", "-o", "remount,rw", "/", nullptr);

    progress("set console loglevel\n");
    // Action 8 sets the console log level. The kernel accepts 1 to 8 and refuses other values,
    // which leaves the level as it was.
    klogctl(8, nullptr, nvram_geti("console_loglevel"));

    progress("try modules for ethernet adapters\n");
    // Cleared first, so that a 1 stored by an earlier boot does not remain when neither probe
    // finds a driver.
    nvram_seti("intel_eth", 0);
    // Both results are taken before they are combined; calling the two inside one || would skip
    // the USB probe whenever the PCI probe succeeded.
    bool pci = detect_pci_drivers();
    bool usb = detect_usb_drivers();
    if (pci || usb) nvram_seti("intel_eth", 1);

    load("load IXP helper\n", "ixp400th");
    load("load IXP Core Driver\n", "ixp400");
    load("load IXP Ethernet Driver\n", "ixp400_eth");
    progress("initialize Ethernet\n");
    port_up("ixp0");
    port_up("ixp1");
    load("Load OCF Drivers\n", "ocf");
    load(nullptr, "cryptodev");
    load("Load Sensor Driver\n", "ad7418");

    progress("Read MAC Addresses from EEPROM\n");
    macs_from_eeprom();

    int brand = getRouterBrand();
    std::string board = board_name();
    port_up("ixp0");
    port_up("ixp1");

    if (brand == BOARD_KENDIN_SWITCH) {
        load("Load SPI Kendin Switch Driver\n", "spi-algo-bit");
        // The switch driver sits on the SPI driver, so the order is bit-banging helper, SPI
        // driver, switch. The board number opens this branch, but the board name picks the SPI
        // driver.
        load(nullptr, board == "Gateworks Avila GW2355" ? "spi-ixp4xx-gw2355" : "spi-ixp4xx");
        load(nullptr, "ks8995m");
        sleep(1);
        writeproc("/proc/driver/KS8995M", "R01=01");
    }

    progress("Detect additional Device capabilities\n");
    detect_compex();

    if (board == "ADI Engineering Pronghorn Metro") {
        progress("Pronghorn Metro detected\n");
        eval_va("setmac", "-f", "/dev/mtdblock/7", "-n", "1", "-i", "0", "-r", "npe_eth0_esa", nullptr);
        eval_va("setmac", "-f", "/dev/mtdblock/7", "-n", "1", "-i", "1", "-r", "npe_eth1_esa", nullptr);
        // Read back after setmac has run, so the store gets the address the interface really has.
        // An empty answer leaves both keys alone.
        std::string mac = get_hwaddr("ixp0");
        if (!mac.empty()) {
            nvram_set("et0macaddr", mac.c_str());
            nvram_set("et0macaddr_safe", mac.c_str());
        }
    }

    // The order follows the dependencies: the SCSI core and the checksum modules before the disk
    // driver, and libata before the CompactFlash driver that uses it.
    if (is_board(board, {"Gateworks Avila GW2348-4", "Gateworks Cambria GW2358-4", "Gateworks Avila GW2355",
                         "Gateworks Avila GW2345"})) {
        load("Load CF Card Driver\n", "scsi_common");
        load(nullptr, "bsg");
        load(nullptr, "scsi_mod");
        load(nullptr, "scsi_wait_scan");
        load(nullptr,
             "crct10dif_common crct10dif_generic crct10dif-arm-ce crc-t10dif crc64 crc64-rocksoft "
             "crc64-rocksoft_generic crct-t10dif t10-pi");
        load(nullptr, "sd_mod");
        load(nullptr, "libata");
        load(nullptr, "pata_ixp4xx_cf");
    }

    load("Load Hardware Watchdog\n", "ixp4xx_wdt");
    progress("blink led\n");
    eval_va("ledtool", "4", "1", nullptr);

    progress("Enable Watchdog\n");
    set_system_clock(0);
    nvram_set("wl0_ifname", "wlan0");
    // Copies the hardware clock, read as UTC, into the system clock. It must follow
    // set_system_clock(0), which would otherwise overwrite the time just loaded.
    eval_va("hwclock", "-s", "-u", nullptr);
    nvram_seti("use_crypto", 0);

    eval_va("/bin/tar", "-xzf", "/dev/mtdblock/4", "-C", "/", nullptr);

    // A store of the old format: converted, and the old flash copy erased
    // only when the conversion worked. A failed conversion keeps both.
    if (f_exists("/tmp/nvram/nvram.db")) {
        int rc = eval_va("/usr/sbin/convertnvram", nullptr);
        // Success takes both a zero status and a store larger than 1, so a converter that reports
        // success but leaves nothing behind does not cost the old copy. In that case the message
        // below shows status 0.
        if (rc == 0 && nvram_size() > 1) {
            eval_va("/sbin/mtd", "erase", "nvram", nullptr);
            nvram_commit();
        } else {
            vx_logerror("sysinit", "converting the old configuration store failed (status %d); it is kept", rc);
        }
    }

    set_led_trigger(0, 4);
    set_led_trigger(1, 5);
    set_led_trigger(2, 6);
    set_led_trigger(3, 7);
}

void start_post_sysinit(void) {
    int brand = getRouterBrand();
    nvram_set("ntp_done", "0");
    led_control(LED_POWER, LED_OFF);
    for (int led : {LED_WLAN0, LED_WLAN1, LED_DIAG, LED_SES, LED_USB, LED_USB1, LED_SEC0, LED_BRIDGE,
                    LED_CONNECTED, LED_SES2, LED_WLAN, LED_WLAN_1, LED_WLAN_2})
        led_control(led, LED_ON);

    vx_debug(3, "post_sysinit: start_nvram");
    start_nvram();
    if (brand == BOARD_VLAN2_ET0_A || brand == BOARD_VLAN2_ET0_B) nvram_set("vlan2hwname", "et0");
    vx_debug(3, "post_sysinit: start_restore_defaults");
    // Everything after this reads settings, such as the congestion control and the router name, so
    // the defaults have to be in place first.
    start_restore_defaults();

    writeprocsysnet("ipv4/ip_forward", "1");
    vx_debug(3, "post_sysinit: apply_net_tuning");
    apply_net_tuning();
    writeprocsys("vm/dirty_writeback_centisecs", nvram_default_get("vm.dirty_writeback_centisecs", "1500"));

    vx_debug(3, "post_sysinit: start_mkfiles");
    start_mkfiles();
    vx_debug(3, "post_sysinit: start_hostname");
    start_hostname();
    vx_debug(3, "post_sysinit: stop_httpd");
    stop_httpd();
    write_loginprompt();
}

void start_init_start(void) {
    const char *seq = "init_start";
    plain_step(seq, "apply_net_tuning");
    apply_net_tuning();
    plain_step(seq, "wl0_lazy_wds");
    copy_lazy_wds();
    step(seq, "start_syslog", start_syslog);
    step(seq, "start_ipv6", start_ipv6);
    step(seq, "start_resetbutton", start_resetbutton);
    step(seq, "start_setup_vlans", start_setup_vlans);
    step(seq, "start_bridging", start_bridging);
    step(seq, "start_lan", start_lan);
    step(seq, "start_setup_vlans", start_setup_vlans);
    step(seq, "start_bonding", start_bonding);
    step(seq, "start_mkfiles", start_mkfiles);
    step(seq, "start_stabridge", start_stabridge);
    step(seq, "start_vlantagging", start_vlantagging);
    step(seq, "start_bridgesif", start_bridgesif);
    plain_step(seq, "startservices");
    eval_va("startservices", nullptr);
    plain_step(seq, "sysup");
    // Set once the LAN steps and startservices are through, but before the WAN is started.
    nvram_seti("sysup", 1);
    step(seq, "start_wan_boot", start_wan_boot);
    step(seq, "start_ttraff", start_ttraff);
    // Both settings must be 1 to start with the radios off; either one alone still leads to
    // start_radio_on.
    if (nvram_matchi("radiooff_button", 1) && nvram_matchi("radiooff_boot_off", 1)) {
        step(seq, "start_radio_off", start_radio_off);
        led_control(LED_WLAN, LED_ON);
        led_control(LED_WLAN_1, LED_ON);
        led_control(LED_WLAN_2, LED_ON);
    } else {
        step(seq, "start_radio_on", start_radio_on);
    }
    step(seq, "start_radio_timer", start_radio_timer);
    step(seq, "start_chilli", start_chilli);
    plain_step(seq, "postinit");
    if (access("/etc/postinit", X_OK) == 0) {
        const char *argv[] = {"/etc/postinit", nullptr};
        pid_t pid;
        // run_if_present would not do here: eval_va hands back the program's status and so waits
        // for its end, and a long postinit would hold up the web server and all steps after it.
        _evalpid(argv, EVAL_INHERIT, 0, &pid);  // in the background; init reaps it
    }
    step(seq, "start_httpd", start_httpd);
    led_control(LED_DIAG, LED_ON);
    // The button daemon has been running since the early step above; it is ended here and a new
    // one started in its place.
    step(seq, "stop_resetbutton", stop_resetbutton);
    step(seq, "start_resetbutton", start_resetbutton);
    plain_step(seq, "start_reset_bootfails");
    // Placed near the end on purpose of order: a boot that crashes or hangs in an earlier step
    // does not get this far.
    start_reset_bootfails();
    plain_step(seq, "modules_wait");
    eval_va("startservice_f", "modules_wait", nullptr);
}

void start_init_stop(void) {
    const char *seq = "init_stop";
    plain_step(seq, "kill udhcpc");
    // SIGKILL cannot be caught, so the DHCP client ends at once without any exit handling of its
    // own. This happens before services and interfaces are taken down.
    killall("udhcpc", SIGKILL);
    plain_step(seq, "stopservices");
    eval_va("stopservices", nullptr);
    step(seq, "stop_radio_timer", stop_radio_timer);
    step(seq, "stop_ttraff", stop_ttraff);
    step(seq, "stop_wan", stop_wan);
    step(seq, "stop_stabridge", stop_stabridge);
    step(seq, "stop_bridging", stop_bridging);
    step(seq, "stop_bonding", stop_bonding);
    step(seq, "stop_bridgesif", stop_bridgesif);
    step(seq, "stop_vlantagging", stop_vlantagging);
    step(seq, "stop_lan", stop_lan);
    step(seq, "stop_resetbutton", stop_resetbutton);
    step(seq, "stop_ipv6", stop_ipv6);
    // A start operation that closes the stop sequence: it runs after the WAN, LAN and IPv6 steps,
    // so what it runs cannot count on the network.
    step(seq, "start_run_rc_shutdown", start_run_rc_shutdown);
}

void start_init_restart(void) { copy_lazy_wds(); }

void start_hostname(void) {
    const char *name = nvram_safe_get("router_name");
    if (!*name) name = DEFAULT_HOSTNAME;
    // Linux takes at most 64 bytes for a host name. A longer one fails, is logged, and the
    // previous name stays in force.
    if (sethostname(name, std::strlen(name)) != 0)
        vx_logerror("hostname", "cannot set the host name \"%s\": %s", name, std::strerror(errno));
    const char *domain = nvram_safe_get("wan_domain");
    // An empty domain is skipped, so clearing wan_domain does not clear a domain name the kernel
    // already has.
    if (*domain && setdomainname(domain, std::strlen(domain)) != 0)
        vx_logerror("hostname", "cannot set the domain name \"%s\": %s", domain, std::strerror(errno));
}

void start_resetbutton(void) { log_eval_va("resetbutton", nullptr); }
void stop_resetbutton(void) { stop_daemon("resetbutton", "daemon"); }

void start_watchdog(void) {
    // A watchdog already running is left alone, so repeated calls do not start a second one on the
    // same timer device.
    if (nvram_matchi("disable_watchdog", 1) || pidof("watchdog") > 0) return;
    log_eval_va("watchdog", nullptr);
}
void stop_watchdog(void) { stop_daemon("watchdog", "watchdog timer"); }

// Ends this invocation by a fatal signal, so that the crash hook reports it.
void start_crashtest(void) { raise(SIGSEGV); }

void start_overclocking(void) {}
