// The boot on a fixture board in the sandbox: devinit, sysinit, post_sysinit,
// init_start, init_stop, checked by what the kernel and the file system show
// afterwards (mounts, device nodes, MAC addresses, host name, kernel
// settings) and by the order the sequences trace their steps in.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "support/testing.h"

using namespace testing_support;
using namespace boot_test;

namespace {

// Sixteen bytes: 00:0d:b9:01:02:03 at offset 0, 00:0d:b9:01:02:04 at offset 6, then four bytes of
// 0xff. The two addresses differ in their last byte, so a test notices when ixp0 and ixp1 get each
// other's.
const std::string EEPROM = bytes({0x00, 0x0d, 0xb9, 0x01, 0x02, 0x03, 0x00, 0x0d, 0xb9, 0x01, 0x02, 0x04, 0xff,
                                  0xff, 0xff, 0xff});
// Sizes are hexadecimal: 00020000 is 131072 bytes. The numbers matter to the tests: present_flash
// writes block devices 0 and 4 to match RedBoot and rootfs, and the oops test relies on there
// being no partition named "oops" until it adds one as mtd3.
constexpr const char *MTD_TABLE =
    "dev:    size   erasesize  name\n"
    "mtd0: 00040000 00020000 \"RedBoot\"\n"
    "mtd4: 00e00000 00020000 \"rootfs\"\n"
    "mtd6: 00020000 00020000 \"nvram\"\n";

// A board: its description files, EEPROM and LED files, the two on-chip
// ports, and stubs for its tools.
class Board : public ::testing::Test {
protected:
    // The platform fixture has to be mounted before the LED files are written, since a mount made
    // later would hide them. A failed ASSERT here ends SetUp, and gtest then skips the test body,
    // so no test runs on half a board.
    void SetUp() override {
        install_board_stubs();
        write_board(2348, "Gateworks Avila GW2348-4");
        put("/etc/board/mtd", MTD_TABLE);
        ASSERT_TRUE(mount_platform_fixture());
        put(EEPROM_FIXTURE, EEPROM);
        // Each trigger starts as "none", so the "phy0tpt" to "phy3tpt" that sysinit's test reads
        // later can only have been written by the boot.
        for (int led = 4; led <= 7; ++led)
            put("/sys/devices/platform/leds-gpio/leds/generic_" + std::to_string(led) + "/trigger", "none");
        // The ports are real kernel interfaces, so the tests can read back the address and the up
        // state that sysinit gave them instead of trusting a log.
        ASSERT_TRUE(add_veth("ixp0"));
        ASSERT_TRUE(add_veth("ixp1"));
        // The flash archive unpacked over / at boot.
        put("/fixture/flash/etc/flash_marker", "from flash\n");
        // The archive holds paths relative to its root (etc/flash_marker), so unpacking it over /
        // yields /etc/flash_marker, which the boot test looks for.
        ASSERT_EQ(run({"tar", "-czf", "/fixture/flash.tgz", "-C", "/fixture/flash", "etc"}).status, 0);
    }

    // The flash partitions, where devinit's /dev has them.
    static void present_flash(const std::string &redboot = std::string(0x20000, '\0')) {
        // Call this after devinit when devinit is to mount a new /dev, because that mount hides
        // whatever was put there before. The default RedBoot image is 0x20000 zero bytes: long
        // enough to reach the board mark at 0x1f800, yet without one. Existing files are
        // overwritten, so a test can call it again with another image.
        std::filesystem::create_directories("/dev/mtdblock");
        put("/dev/mtdblock/0", redboot);
        std::filesystem::copy_file("/fixture/flash.tgz", "/dev/mtdblock/4",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // The sequences run at level DEBUG3 here, and the tests that compare steps through trace_of
    // start them this way.
    static Result boot(const std::string &op) { return service({op, "start"}, DEBUG3); }
};

// An expected character device. The mode holds permission bits only, such as 0600, since
// expect_node masks the file type away before comparing.
struct node {
    const char *path;
    unsigned major_no, minor_no;
    mode_t mode;
};

// Uses lstat, so a symbolic link at the path fails the character device check instead of passing
// for its target. The ASSERT returns from this helper only: the caller goes on with its next node.
void expect_node(const node &n) {
    struct stat st;
    ASSERT_EQ(lstat(n.path, &st), 0) << n.path;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << n.path;
    EXPECT_EQ(major(st.st_rdev), n.major_no) << n.path;
    EXPECT_EQ(minor(st.st_rdev), n.minor_no) << n.path;
    EXPECT_EQ(st.st_mode & 07777, n.mode) << n.path;
}

// Files under /proc end in a newline, which would spoil a comparison with a plain value. Leading
// blanks and inner line breaks stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A brief interface listing without what the carrier's timing decides (the
// operational state and the NO-CARRIER/LOWER_UP flags of a bridge whose
// ports are still coming up).
std::string without_link_state(const std::string &listing) {
    // Rebuilds each line word by word, which also evens out the column padding. For example "br0
    // DOWN 02:00:00:00:00:01 <NO-CARRIER,BROADCAST,MULTICAST,UP>" becomes "br0 02:00:00:00:00:01
    // <BROADCAST,MULTICAST,UP>" with a trailing blank.
    std::string out;
    for (const std::string &line : lines(listing)) {
        std::istringstream words(line);
        std::string word;
        int column = 0;
        while (words >> word) {
            // Column 0 is the interface name and column 1 the state. The increment happens in the
            // test, so the words after the skipped one are still counted.
            if (column++ == 1) continue;  // UP, DOWN, UNKNOWN...
            // One comma has to go with the flag, or the list would keep an empty entry. The form
            // with a leading comma is tried first: "<UP,LOWER_UP>" becomes "<UP>". The form with a
            // trailing comma then serves a flag that opens the list, as in "<LOWER_UP,UP>".
            for (const char *flag : {"NO-CARRIER,", ",LOWER_UP", "LOWER_UP,"}) {
                auto at = word.find(flag);
                if (at != std::string::npos) word.erase(at, std::strlen(flag));
            }
            out += word + " ";
        }
        out += "\n";
    }
    return out;
}

// What init_start leaves behind, to compare two boots.
std::string system_state() {
    // The result is one text that diff compares line by line, so anything that changes from run to
    // run without meaning (counters, process numbers, listing order) has to be removed or sorted
    // before it is added.
    std::string state = without_link_state(run({"ip", "-br", "link", "show"}).out) +
                        without_link_state(run({"ip", "-br", "addr", "show"}).out);
    // Routes of all tables and the policy rules are taken for both address families, so a route
    // left in a side table or a rule added twice shows up as a difference.
    for (auto args : std::vector<std::vector<std::string>>{{"ip", "route", "show", "table", "all"},
                                                           {"ip", "-6", "route", "show", "table", "all"},
                                                           {"ip", "rule", "show"},
                                                           {"ip", "-6", "rule", "show"}})
        for (const std::string &line : lines(run(args).out)) {
            std::string route = line;
            auto down = route.find(" linkdown");  // the carrier's timing again
            if (down != std::string::npos) route.erase(down, 9);
            state += route + "\n";
        }
    // Comment lines of iptables-save carry the time of the dump and are dropped. Chain lines end
    // in packet counters, so ":INPUT ACCEPT [12:840]" is cut to ":INPUT ACCEPT". A rule without "
    // [" is kept whole, because find then returns npos and substr takes the full line.
    for (const char *table : {"filter", "nat", "mangle"})
        for (const std::string &line : lines(run({"iptables-save", "-t", table}).out))
            if (line.empty() || line[0] != '#') state += line.substr(0, line.find(" [")) + "\n";
    // The paths are collected first and sorted afterwards, since a directory iterator returns
    // entries in no defined order and two equal trees could otherwise give different texts.
    std::vector<std::filesystem::path> files;
    for (auto &e : std::filesystem::recursive_directory_iterator(
             "/tmp", std::filesystem::directory_options::skip_permission_denied))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (auto &file : files) {
        std::string path = file.string();
        // The configuration store is left out, along with any other path that begins with this
        // prefix.
        if (path.rfind("/tmp/nvram", 0) == 0) continue;
        state += path + "\n";
        // The path is already recorded at this point, so a missing or extra file still counts.
        // Only the content is skipped, for directories and other special files, and for .pid
        // files, whose numbers differ on each start. The length check keeps substr from starting
        // before the string.
        if (!std::filesystem::is_regular_file(file) || (path.size() > 4 && path.substr(path.size() - 4) == ".pid")) continue;
        std::string content = slurp(path);
        if (content.find('\0') == std::string::npos) state += content;  // programs by name only
    }
    std::vector<std::string> procs;
    // Processes are the entries of /proc whose names consist of digits. They are recorded by name
    // and not by number, and duplicates stay: a daemon that init_stop left running and init_start
    // started again gives one "process" line more.
    for (auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        procs.push_back(trimmed(slurp("/proc/" + pid + "/comm")));
    }
    std::sort(procs.begin(), procs.end());
    for (auto &p : procs) state += "process " + p + "\n";
    return state;
}

// The whole list is compared in order, so moving, adding or dropping a step in init_start means
// changing it here too. The repeats belong to it: start_setup_vlans runs again after start_lan,
// and the reset button daemon is stopped and started again near the end.
// RadiosStayOffAtBootOnlyWhenBothSwitchesSaySo also uses its length.
const std::vector<std::string> INIT_START_STEPS = {
    "(apply_net_tuning)", "(wl0_lazy_wds)",     "start_syslog",      "start_ipv6",
    "start_resetbutton",  "start_setup_vlans",  "start_bridging",    "start_lan",
    "start_setup_vlans",  "start_bonding",      "start_mkfiles",     "start_stabridge",
    "start_vlantagging",  "start_bridgesif",    "(startservices)",   "(sysup)",
    "start_wan_boot",     "start_ttraff",       "start_radio_on",    "start_radio_timer",
    "start_chilli",       "(postinit)",         "start_httpd",       "stop_resetbutton",
    "start_resetbutton",  "(start_reset_bootfails)", "(modules_wait)",
};

// Compared in order as well. It is not the start list reversed: udhcpc and the services go first,
// the network comes down after them, and start_run_rc_shutdown comes last.
const std::vector<std::string> INIT_STOP_STEPS = {
    "(kill udhcpc)",  "(stopservices)",   "stop_radio_timer", "stop_ttraff",      "stop_wan",
    "stop_stabridge", "stop_bridging",    "stop_bonding",     "stop_bridgesif",   "stop_vlantagging",
    "stop_lan",       "stop_resetbutton", "stop_ipv6",        "start_run_rc_shutdown",
};

// The sequences share one test because each builds on what the one before it left: devinit mounts
// the /tmp and /dev that sysinit fills, and init_start needs the store that post_sysinit
// completed.
TEST_F(Board, BootsFromNothingAndGoesDownAgain) {
    // A fresh boot: nothing mounted on /tmp and /dev yet.
    ASSERT_EQ(umount2("/dev", MNT_DETACH), 0);
    // MNT_DETACH takes the mount out of the tree even while something still has files open there;
    // a plain unmount would fail as busy.
    ASSERT_EQ(umount2("/tmp", MNT_DETACH), 0);
    auto before = mounts();

    // ---- devinit ----
    Result r = boot("devinit");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("starting hotplug\n"), std::string::npos);
    EXPECT_NE(r.err.find("done\n"), std::string::npos);
    auto m = mounts();
    EXPECT_EQ(m["/tmp"].fstype, "ramfs");
    EXPECT_EQ(m["/dev"].fstype, "tmpfs");
    EXPECT_NE(m["/dev"].super_options.find("size=512k"), std::string::npos) << m["/dev"].super_options;
    EXPECT_EQ(m["/dev/pts"].fstype, "devpts");
    EXPECT_EQ(m["/sys/kernel/debug"].fstype, "debugfs");
    // /proc and /sys were there: kept, with the settings bound over /proc/sys.
    EXPECT_EQ(m["/proc"].fstype, "proc");
    // A bound directory has a mount entry of its own, so looking up its target is enough to show
    // that the binding took place.
    EXPECT_EQ(m["/proc/sys/kernel"].target, "/proc/sys/kernel");
    EXPECT_EQ(m["/proc/sys/vm"].target, "/proc/sys/vm");
    EXPECT_EQ(m["/sys/devices/platform"].fstype, "tmpfs") << "the board fixture is still there";
    for (const node &n : {node{"/dev/console", 5, 1, 0600}, node{"/dev/null", 1, 3, 0666},
                          node{"/dev/nvram", 229, 0, 0600}, node{"/dev/watchdog", 10, 130, 0600}})
        expect_node(n);
    // 01777 includes the sticky bit: everyone may write to /tmp, but users can delete only their
    // own files. The directories with mode 0700 are closed to other users.
    const std::pair<const char *, mode_t> dirs[] = {
        {"/tmp", 01777},         {"/tmp/www", 0700},       {"/tmp/nvram", 0700},
        {"/tmp/var", 0755},      {"/tmp/services", 0755},  {"/tmp/eap_identities", 0700},
    };
    for (auto &[dir, mode] : dirs) EXPECT_EQ(mode_of(dir), mode) << dir;

    // ---- sysinit ----
    present_flash();
    // The keys are set after devinit, because the store lives below /tmp and the new ramfs would
    // have hidden any set earlier.
    nvram_tool_set("router_name", "gw-1");
    nvram_tool_set("wan_domain", "home.lan");
    nvram_tool_set("tcp_congestion_control", "reno");
    // devinit loads a queueing module and traces it. Without this clearing, that entry would be
    // part of the module list compared below.
    clear_log();
    r = boot("sysinit");
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard error holds the progress lines and the debug trace.
    std::vector<std::string> traced;
    // The prefix "service: " is nine characters long, so substr(9) leaves the bare message. The
    // same messages also reach standard error without the prefix, which lets the next loop remove
    // them and keep the progress lines.
    for (const std::string &line : log_lines())
        if (line.rfind("service: ", 0) == 0) traced.push_back(line.substr(9));
    std::vector<std::string> progress;
    for (const std::string &line : lines(r.err))
        if (std::find(traced.begin(), traced.end(), line) == traced.end()) progress.push_back(line);
    EXPECT_EQ(progress, (std::vector<std::string>{
                            "set console loglevel", "try modules for ethernet adapters", "load IXP helper",
                            "load IXP Core Driver", "load IXP Ethernet Driver", "initialize Ethernet",
                            "Load OCF Drivers", "Load Sensor Driver", "Read MAC Addresses from EEPROM",
                            "Detect additional Device capabilities", "Load CF Card Driver", "Load Hardware Watchdog",
                            "blink led", "Enable Watchdog"}));
    // The order is part of the check. The two adjacent literals with the crc modules join into a
    // single string: those nine names are one trace entry, unlike the others, which stand alone.
    EXPECT_EQ(trace_of("modules"),
              (std::vector<std::string>{"ixp400th", "ixp400", "ixp400_eth", "ocf", "cryptodev", "ad7418",
                                        "scsi_common", "bsg", "scsi_mod", "scsi_wait_scan",
                                        "crct10dif_common crct10dif_generic crct10dif-arm-ce crc-t10dif crc64 "
                                        "crc64-rocksoft crc64-rocksoft_generic crct-t10dif t10-pi",
                                        "sd_mod", "libata", "pata_ixp4xx_cf", "ixp4xx_wdt"}));
    // The kernel reports addresses in lower case, while the store holds them in upper case, hence
    // the two spellings of one address in these checks.
    EXPECT_EQ(json_string(link_json("ixp0"), "address"), "00:0d:b9:01:02:03");
    EXPECT_EQ(json_string(link_json("ixp1"), "address"), "00:0d:b9:01:02:04");
    EXPECT_TRUE(link_is_up("ixp0"));
    EXPECT_TRUE(link_is_up("ixp1"));
    EXPECT_EQ(nvram_tool_get("et0macaddr"), "00:0D:B9:01:02:03");
    EXPECT_EQ(nvram_tool_get("et0macaddr_safe"), "00:0D:B9:01:02:03");
    EXPECT_EQ(nvram_tool_get("intel_eth"), "0");
    EXPECT_EQ(nvram_tool_get("wl0_ifname"), "wlan0");
    // A stub call is recorded as its full command line. Comparing with a one-element list also
    // proves that the tool ran exactly once.
    EXPECT_EQ(stub_calls("ledtool"), std::vector<std::string>{"ledtool 4 1"});
    EXPECT_EQ(stub_calls("hwclock"), std::vector<std::string>{"hwclock -s -u"});
    EXPECT_TRUE(stub_calls("mtd").empty()) << "no store of the old format";
    EXPECT_EQ(slurp("/etc/flash_marker"), "from flash\n");
    for (const node &n : {node{"/dev/gpio", 127, 0, 0600}, node{"/dev/rtc", 254, 0, 0644},
                          node{"/dev/crypto", 10, 70, 0644}})
        expect_node(n);
    // LED 4 belongs to radio 0, so the number shifts by four: generic_4 gets "phy0tpt" and
    // generic_7 gets "phy3tpt".
    for (int led = 4; led <= 7; ++led)
        EXPECT_EQ(slurp("/sys/devices/platform/leds-gpio/leds/generic_" + std::to_string(led) + "/trigger"),
                  "phy" + std::to_string(led - 4) + "tpt");

    // ---- post_sysinit ----
    r = boot("post_sysinit");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trace_of("post_sysinit"), (std::vector<std::string>{"start_nvram", "start_restore_defaults",
                                                                   "apply_net_tuning", "start_mkfiles",
                                                                   "start_hostname", "stop_httpd"}));
    char name[128] = "";
    gethostname(name, sizeof name);
    EXPECT_STREQ(name, "gw-1");
    getdomainname(name, sizeof name);
    EXPECT_STREQ(name, "home.lan");
    EXPECT_EQ(trimmed(slurp("/proc/sys/net/ipv4/ip_forward")), "1");
    EXPECT_EQ(trimmed(slurp("/proc/sys/net/ipv4/tcp_congestion_control")), "reno");
    EXPECT_EQ(trimmed(slurp("/proc/sys/vm/dirty_writeback_centisecs")), "1500") << "the sandbox's copy";
    EXPECT_EQ(nvram_tool_get("nvram_ver"), "10");
    EXPECT_EQ(nvram_tool_get("lan_ipaddr"), "192.168.1.1") << "filled from the defaults";
    EXPECT_EQ(nvram_tool_get("router_name"), "gw-1") << "not a reset";
    // The size is asserted before the third line is read, since indexing past the end of a shorter
    // prompt would be undefined.
    auto prompt = lines(slurp("/tmp/loginprompt"));
    ASSERT_EQ(prompt.size(), 3u);
    EXPECT_EQ(prompt[2], "Board: Gateworks Avila GW2348-4");
    EXPECT_TRUE(exists("/tmp/etc/passwd"));
    EXPECT_EQ(mode_of("/tmp"), 01777u);

    // ---- init_start ----
    clear_log();
    r = boot("init_start");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trace_of("init_start"), INIT_START_STEPS);
    EXPECT_EQ(nvram_tool_get("sysup"), "1");
    // One call for each of the two start_resetbutton steps in the list.
    EXPECT_EQ(stub_calls("resetbutton").size(), 2u);
    // Taken while the system is up and before init_stop, as the reference for the second start.
    std::string first = system_state();

    // ---- init_stop, and up again ----
    clear_log();
    r = boot("init_stop");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trace_of("init_stop"), INIT_STOP_STEPS);

    r = boot("init_start");
    ASSERT_EQ(r.status, 0) << r.err;
    // Both snapshots go to /fixture and not to /tmp: system_state walks /tmp, so a snapshot stored
    // there would appear in the next one as a difference. diff prints the differing lines, which
    // then serve as the failure message.
    put("/fixture/state-1", first);
    put("/fixture/state-2", system_state());
    Result diff = run({"diff", "/fixture/state-1", "/fixture/state-2"});
    EXPECT_EQ(diff.status, 0) << "a second boot leaves what one boot leaves:\n" << diff.out;
}


// ---- devinit on a system that is already up -------------------------------------

TEST_F(Board, DevinitMountsNothingOverFileSystemsInUse) {
    // This key shows whether /tmp was covered: a new file system over it would hide the store, and
    // the key would read as unset.
    nvram_tool_set("kept", "across devinit");
    auto before = mounts();
    Result r = boot("devinit");
    ASSERT_EQ(r.status, 0) << r.err;
    auto after = mounts();
    for (const char *target : {"/proc", "/sys", "/tmp", "/dev", "/dev/pts", "/proc/sys/kernel", "/proc/sys/vm"}) {
        EXPECT_EQ(after[target].fstype, before[target].fstype) << target;
        EXPECT_EQ(after[target].super_options, before[target].super_options) << target;
    }
    EXPECT_EQ(nvram_tool_get("kept"), "across devinit") << "the store in /tmp is still there";
    EXPECT_TRUE(exists("/dev/zero")) << "the device nodes in /dev are still there";
    // Leaving /dev mounted as it is does not keep devinit from providing its own nodes there.
    expect_node({"/dev/nvram", 229, 0, 0600});
}

TEST_F(Board, DevinitChoosesTheQueueingDiscipline) {
    // An empty setting and "cake" both end in sch_sfq, the fallback for a value without a module
    // of its own here. The congestion control "bbr" adds sch_fq_codel after the chosen module, so
    // "codel" with "bbr" loads two.
    const struct {
        const char *aqd, *congestion;
        std::vector<std::string> modules;
    } cases[] = {
        {"", "cubic", {"sch_sfq"}},
        {"pie", "cubic", {"sch_pie"}},
        {"fq_codel", "cubic", {"sch_fq_codel"}},
        {"codel", "bbr", {"sch_codel", "sch_fq_codel"}},
        {"cake", "cubic", {"sch_sfq"}},
    };
    for (const auto &c : cases) {
        nvram_tool_set("svqos_aqd", c.aqd);
        nvram_tool_set("tcp_congestion_control", c.congestion);
        // Each case needs an empty log, or the modules of the cases before it would be compared
        // too.
        clear_log();
        boot("devinit");
        EXPECT_EQ(trace_of("modules"), c.modules) << c.aqd << " " << c.congestion;
    }
}

TEST_F(Board, TheOopsLogGoesToItsPartitionOrTheConfiguredOne) {
    boot("devinit");
    EXPECT_TRUE(stub_calls("insmod").empty()) << "no oops partition, mtdoops off";
    nvram_tool_set("mtdoops", "1");
    // mtdoops is on for these, so only the partition value can hold the module back. It must be a
    // plain number: text after the digits, a path and an empty value each lead to no insmod call.
    for (const char *bad : {"5; reboot", "../x", ""}) {
        nvram_tool_set("mtdoops_dev", bad);
        boot("devinit");
    }
    EXPECT_TRUE(stub_calls("insmod").empty()) << "not a partition";
    nvram_tool_set("mtdoops_dev", "5");
    boot("devinit");
    // The setting still says 5 when the table gains mtd3 named "oops". The recorded calls add up
    // over both runs: mtddev=5 from the setting first, then mtddev=3, so the named partition wins.
    put("/etc/board/mtd", std::string(MTD_TABLE) + "mtd3: 00020000 00020000 \"oops\"\n");
    boot("devinit");
    EXPECT_EQ(stub_calls("insmod"), (std::vector<std::string>{"insmod mtdoops mtddev=5", "insmod mtdoops mtddev=3"}));
}

// ---- sysinit on other boards ---------------------------------------------------------

TEST_F(Board, ACompexBoardTakesItsAddressesFromTheBootLoader) {
    // The boot loader block is 0x20000 bytes long. The mark sits at 0x1f800, and the two six-byte
    // addresses follow at 0x1f810 and 0x1f818, eight bytes apart. Each replace swaps in as many
    // bytes as it removes, so the later offsets stay valid.
    std::string redboot(0x20000, '\0');
    redboot.replace(0x1f800, 4, bytes({0x20, 0x02, 0x11, 0x03}));
    redboot.replace(0x1f810, 6, bytes({0x00, 0x80, 0x48, 0xaa, 0xbb, 0x01}));
    redboot.replace(0x1f818, 6, bytes({0x00, 0x80, 0x48, 0xaa, 0xbb, 0x02}));
    present_flash(redboot);
    Result r = boot("sysinit");
    EXPECT_NE(r.err.find("Compex WP188 detected\nconfigure IXP0 to 00:80:48:AA:BB:01\nconfigure IXP1 to "
                         "00:80:48:AA:BB:02\n"),
              std::string::npos)
        << r.err;
    // The EEPROM fixture still holds its own addresses during this run, so these values show that
    // the boot loader's take precedence.
    EXPECT_EQ(json_string(link_json("ixp0"), "address"), "00:80:48:aa:bb:01");
    EXPECT_EQ(json_string(link_json("ixp1"), "address"), "00:80:48:aa:bb:02");
    EXPECT_TRUE(link_is_up("ixp0"));
    EXPECT_TRUE(link_is_up("ixp1"));
    EXPECT_EQ(nvram_tool_get("et0macaddr"), "00:80:48:AA:BB:01");

    // The word in the other byte order is not the mark.
    redboot.replace(0x1f800, 4, bytes({0x03, 0x11, 0x02, 0x20}));
    present_flash(redboot);
    r = boot("sysinit");
    EXPECT_EQ(r.err.find("Compex"), std::string::npos);
    EXPECT_EQ(json_string(link_json("ixp0"), "address"), "00:0d:b9:01:02:03") << "from the EEPROM";
}

TEST_F(Board, AnEepromThatIsShortBlankOrMissingChangesNoAddress) {
    present_flash();
    std::string ixp0 = json_string(link_json("ixp0"), "address");
    // Ten bytes hold the first address whole but only four bytes of the second, and even then
    // nothing is set. Sixteen bytes of 0xff or of zero have the right length but no usable
    // address.
    for (const std::string &eeprom : {EEPROM.substr(0, 10), std::string(16, '\xff'), std::string(16, '\0')}) {
        put(EEPROM_FIXTURE, eeprom);
        boot("sysinit");
        EXPECT_EQ(nvram_tool_get("et0macaddr"), "<unset>");
        EXPECT_EQ(json_string(link_json("ixp0"), "address"), ixp0);
    }
    unlink(EEPROM_FIXTURE);
    boot("sysinit");
    EXPECT_EQ(nvram_tool_get("et0macaddr"), "<unset>");
}

TEST_F(Board, BoardsWithTheirOwnDrivers) {
    present_flash();
    write_board(11023, "Gateworks Avila GW2355");
    boot("sysinit");
    auto modules = trace_of("modules");
    auto at = std::find(modules.begin(), modules.end(), "spi-algo-bit");
    ASSERT_NE(at, modules.end());
    // Checks three neighbouring entries, so the order matters and no other module may come between
    // them; what surrounds them is left open.
    EXPECT_EQ(std::vector<std::string>(at, at + 3),
              (std::vector<std::string>{"spi-algo-bit", "spi-ixp4xx-gw2355", "ks8995m"}));

    // The log still holds the module trace of the board before. It has to go, or the search for
    // pata_ixp4xx_cf below would also look through that run.
    clear_log();
    write_board(0, "ADI Engineering Pronghorn Metro");
    Result r = boot("sysinit");
    EXPECT_NE(r.err.find("Pronghorn Metro detected\n"), std::string::npos);
    // One call for each port: -i 0 goes with npe_eth0_esa and -i 1 with npe_eth1_esa.
    EXPECT_EQ(stub_calls("setmac"),
              (std::vector<std::string>{"setmac -f /dev/mtdblock/7 -n 1 -i 0 -r npe_eth0_esa",
                                        "setmac -f /dev/mtdblock/7 -n 1 -i 1 -r npe_eth1_esa"}));
    EXPECT_EQ(nvram_tool_get("et0macaddr"), "00:0D:B9:01:02:03") << "what ixp0 has afterwards";
    modules = trace_of("modules");
    EXPECT_EQ(std::find(modules.begin(), modules.end(), "pata_ixp4xx_cf"), modules.end()) << "no CF slot";
}

TEST_F(Board, AStoreOfTheOldFormatIsErasedOnlyAfterItsConversion) {
    present_flash();
    // This file is what makes sysinit see a store of the old format. On the fixture without it,
    // the boot test finds no mtd call at all.
    put("/tmp/nvram/nvram.db", "old");
    nvram_tool_set("kept", "1");
    // The stub exits with the status written in this file. A failed conversion must not lead to
    // the erase, since the old partition would then be the only copy of the settings.
    put("/.sandbox/stubs/convertnvram.status", "1");
    boot("sysinit");
    EXPECT_EQ(stub_calls("convertnvram").size(), 1u);
    EXPECT_TRUE(stub_calls("mtd").empty());
    auto log = log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "sysinit: converting the old configuration store failed (status 1); it is kept"),
              log.end());
    EXPECT_EQ(nvram_tool_get("kept"), "1");

    put("/.sandbox/stubs/convertnvram.status", "0");
    boot("sysinit");
    EXPECT_EQ(stub_calls("mtd"), std::vector<std::string>{"mtd erase nvram"});
    // The pair is searched with its terminating zero byte, so "kept=10" would not pass for
    // "kept=1".
    EXPECT_NE(slurp("/nvram/nvram.img").find(std::string("kept=1") + '\0'), std::string::npos);
}

// ---- Small services ------------------------------------------------------------------

TEST(Hostname, FromTheRouterNameAndTheWanDomain) {
    char name[128];
    getdomainname(name, sizeof name);
    // A null dom in a case means that the domain name stays as it was, so the last known one is
    // carried along, starting with the one found here.
    std::string domain = name;
    // The order counts: the last name has 70 characters, more than the 64 Linux allows, so the
    // host name must still be the "gw-1" of the case before. The service returns 0 even then.
    const struct {
        const char *router_name, *wan_domain, *host, *dom;
    } cases[] = {
        {"", "", "tarvix", nullptr},
        {"gw-1", "home.lan", "gw-1", "home.lan"},
        {"a-name-of-seventy-characters-is-longer-than-any-host-name-may-be-xxxxx", "", "gw-1", nullptr},
    };
    for (const auto &c : cases) {
        nvram_tool_set("router_name", c.router_name);
        nvram_tool_set("wan_domain", c.wan_domain);
        EXPECT_EQ(service({"hostname", "start"}).status, 0);
        gethostname(name, sizeof name);
        EXPECT_STREQ(name, c.host) << c.router_name;
        getdomainname(name, sizeof name);
        if (c.dom) domain = c.dom;
        EXPECT_EQ(name, domain) << c.router_name;
    }
}

TEST(Sysctl, StoredSettingsAreWrittenAndCleanupOnlyDropsTheKeys) {
    nvram_tool_set("net.ipv4.tcp_syn_retries", "4");
    nvram_tool_set("vm.swappiness", "17");   // a global one: the sandbox's copy
    nvram_tool_set("net.ipv4.tcp_fin_timeout", "");  // empty: left alone
    // An interface whose name holds a dot, and keys that name nothing.
    ASSERT_EQ(shell("ip link add d0.5 type veth peer name d0p").status, 0);
    // Turning each dot into a slash would give conf/d0/5/forwarding, which does not exist. The key
    // must reach conf/d0.5/forwarding, with the dot of the interface name kept.
    nvram_tool_set("net.ipv4.conf.d0.5.forwarding", "1");
    nvram_tool_set("net.ipv4.no_such_setting", "1");
    nvram_tool_set("net..", "1");
    // Read before the service runs, because the kernel's own value is what the empty setting has
    // to leave in place.
    std::string fin = trimmed(slurp("/proc/sys/net/ipv4/tcp_fin_timeout"));
    ASSERT_EQ(service({"sysctl_config", "start"}).status, 0);
    EXPECT_EQ(trimmed(slurp("/proc/sys/net/ipv4/tcp_syn_retries")), "4");
    EXPECT_EQ(trimmed(slurp("/proc/sys/vm/swappiness")), "17");
    EXPECT_EQ(trimmed(slurp("/proc/sys/net/ipv4/tcp_fin_timeout")), fin);
    EXPECT_EQ(trimmed(slurp("/proc/sys/net/ipv4/conf/d0.5/forwarding")), "1");

    // Changing the stored value without applying it tells the two services apart: if cleanup wrote
    // settings, the kernel would show 5 and not 4.
    nvram_tool_set("net.ipv4.tcp_syn_retries", "5");
    ASSERT_EQ(service({"sysctl_cleanup", "start"}).status, 0);
    EXPECT_EQ(nvram_tool_get("net.ipv4.tcp_syn_retries"), "<unset>");
    EXPECT_EQ(nvram_tool_get("vm.swappiness"), "<unset>");
    EXPECT_EQ(trimmed(slurp("/proc/sys/net/ipv4/tcp_syn_retries")), "4") << "cleanup writes nothing";
}

TEST(LoginPrompt, AnAlternateNameWinsEvenWhenEmpty) {
    write_board(0, "Gateworks Avila GW2348-4");
    const struct {
        const char *alternate;  // null: unset
        const char *vx_board;
        const char *line;
    } cases[] = {
        {nullptr, "", "Board: Gateworks Avila GW2348-4"},
        {nullptr, "Stored Board", "Board: Stored Board"},
        {"", "Stored Board", "Board: "},
        {"Mine", "", "Board: Mine"},
        // A line break would add a line to the prompt: the board's own name.
        {"Mine\nroot logged in", "", "Board: Gateworks Avila GW2348-4"},
        {nullptr, "Stored\rBoard", "Board: Gateworks Avila GW2348-4"},
    };
    for (const auto &c : cases) {
        // Unset and empty are different cases here: an empty name gives "Board: " while a missing
        // one lets VX_BOARD through. The key of the case before must therefore be removed, not
        // blanked.
        run({"nvram", "unset", "alternate_name"});
        if (c.alternate) nvram_tool_set("alternate_name", c.alternate);
        nvram_tool_set("VX_BOARD", c.vx_board);
        // post_sysinit runs start_restore_defaults, which clears the store when there is no router
        // name. Any name keeps the two keys set above alive.
        nvram_tool_set("router_name", "r");
        ASSERT_EQ(service({"post_sysinit", "start"}).status, 0);
        auto prompt = lines(slurp("/tmp/loginprompt"));
        ASSERT_EQ(prompt.size(), 3u);
        EXPECT_EQ(prompt[2], c.line);
    }
}

TEST_F(Board, RadiosStayOffAtBootOnlyWhenBothSwitchesSaySo) {
    const struct {
        const char *button, *boot_off, *step;
    } cases[] = {{"1", "1", "start_radio_off"}, {"1", "0", "start_radio_on"}, {"0", "1", "start_radio_on"}};
    for (const auto &c : cases) {
        nvram_tool_set("radiooff_button", c.button);
        nvram_tool_set("radiooff_boot_off", c.boot_off);
        clear_log();
        boot("init_start");
        auto steps = trace_of("init_start");
        EXPECT_NE(std::find(steps.begin(), steps.end(), c.step), steps.end()) << c.button << c.boot_off;
        // The radio step is exchanged, not added, so the number of steps is that of the usual
        // list.
        EXPECT_EQ(steps.size(), INIT_START_STEPS.size());
        // Brings the system down again, so the next case does not start on top of a running one.
        boot("init_stop");
    }
}

TEST(CrashTest, EndsInACrashReport) {
    Result r = service({"crashtest", "start"});
    // 128 plus the signal number is the usual status of a program ended by a signal: 139 for
    // SIGSEGV, which is 11 on Linux.
    EXPECT_EQ(r.status, 128 + SIGSEGV);
    std::string report = slurp("/tmp/airbag.log");
    EXPECT_NE(report.find("post info: crashtest"), std::string::npos);
    // The backtrace runs from the handler through the signal frame down to
    // the code that raised the signal, though the program's other code
    // carries no unwind tables: three frames at least after the header.
    auto report_lines = lines(report);
    std::size_t frames = 0;
    for (std::size_t i = 1; i < report_lines.size(); ++i) frames += report_lines[i].find("[0x") != std::string::npos;
    EXPECT_GE(frames, 3u) << report;
}

// This test does without the Board fixture, so it installs the two stubs it needs itself.
TEST(Daemons, WatchdogAndResetButton) {
    boot_test::install_stub("/usr/local/sbin/watchdog");
    boot_test::install_stub("/usr/local/sbin/resetbutton");
    nvram_tool_set("disable_watchdog", "1");
    service({"watchdog", "start"});
    EXPECT_TRUE(stub_calls("watchdog").empty());
    nvram_tool_set("disable_watchdog", "0");
    service({"watchdog", "start"});
    EXPECT_EQ(stub_calls("watchdog"), std::vector<std::string>{"watchdog"});
    service({"resetbutton", "start"});
    EXPECT_EQ(stub_calls("resetbutton"), std::vector<std::string>{"resetbutton"});
    auto log = log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "resetbutton: resetbutton"), log.end()) << "started with a log line";
}

TEST(InitRestart, CopiesTheLazyWdsSetting) {
    nvram_tool_set("wl_lazy_wds", "1");
    ASSERT_EQ(service({"init_restart", "start"}).status, 0);
    EXPECT_EQ(nvram_tool_get("wl0_lazy_wds"), "1");
}

}  // namespace
