// Kernel modules the hardware and the configuration call for: the network
// adapter drivers found by probing, the PPP stack and the PPTP/GRE
// connection-tracking helpers. The driver services have no work of their own.

#include <fcntl.h>
#include <linux/module.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#ifndef MODULE_INIT_COMPRESSED_FILE
#define MODULE_INIT_COMPRESSED_FILE 4  // the kernel unpacks the file (5.17 on)
#endif

#include "boot/boot.h"
#include "boot/boot_internal.h"
#include "core/service.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

// Network adapter drivers, tried in this order.
const char *const USB_NET_DRIVERS[] = {
    "aqc111",    "asix",       "ax88179_178a", "catc",    "ch9200",   "cx82310_eth", "dm9601",
    "gl620a",    "int51x1",    "kalmia",       "kaweth",  "lan78xx",  "lg-vl600",    "mcs7830",
    "net1080",   "pegasus",    "plusb",        "r8152",   "r8153_ecm", "rtl8150",    "sierra_net",
    "smsc75xx",  "smsc95xx",   "sr9700",       "sr9800",  "usbnet",   "zaurus",      nullptr,
};

const char *const PCI_NET_DRIVERS[] = {
    "hv_netvsc", "vmxnet3", "virtio_net", "3c574_cs", "3c589_cs", "3c59x", "8139cp", "8139too", "8390",
    "acenic", "altera_tse", "alx", "amd-xgbe", "amd8111e", "atl1", "atl1c", "atl1e", "atl2", "axnet_cs",
    "be2net", "bna", "bnx2x", "bnxt_en", "cassini", "cnic", "cpsw_ale", "cxgb4", "de2104x", "de4x5", "dl2k",
    "dmfe", "dnet", "dwc-xlgmac", "dwmac-intel", "dwmac-loongson", "e100", "e1000", "e1000e", "e1000gcu",
    "e1000gbe", "ec_bhf", "ena", "enc28j60", "encx24j600-regmap", "encx24j600", "enic", "epic100", "et131x",
    "ethoc", "fealnx", "fm10k", "fmvj18x_cs", "forcedeth", "genet", "hamachi", "hp100", "hinic", "i40e",
    "i40evf", "iavf", "ice", "igb", "igc", "ionic", "igbvf", "ipg", "ixgb", "ixgbe", "ixgbevf", "jme",
    "ks8842", "ks8851", "ks8851_mll", "ks8851_common", "ks8851_par", "ks8851_spi", "ksz884x", "lan743x",
    "libcxgb", "ll_temac", "macb", "mana", "mlx4_core", "mlx4_en", "mlx5_core", "mlxsw_i2c", "mlxsw_minimal",
    "mlxsw_pci", "mse102x", "myri10ge", "natsemi", "nb8800", "ne2k-pci", "netxen_nic", "nfp", "ngbe", "niu",
    "nmclan_cs", "ns83820", "pcnet32", "pcnet_cs", "qed", "qede", "qla3xxx", "qlcnic", "qlge", "r6040",
    "r8169", "r8125", "s2io", "rmnet", "samsung-sxgbe", "sc92031", "sfc", "sis190", "sis900", "skge",
    "sk98lin", "sky2", "smc91c92_cs", "smsc911x", "smsc9420", "starfire", "stmmac", "sundance", "sungem",
    "sunhme", "tehuti", "tg3", "tlan", "tulip", "txgbe", "typhoon", "uli526x", "via-rhine", "via-velocity",
    "vxge", "w5100", "w5300", "winbond-840", "xilinx_emac", "xilinx_emaclite", "xirc2ps_cs", "xircom_cb",
    "yellowfin", nullptr,
};

namespace {

constexpr const char *USB_BASE_MODULES = "usb-common nls_base usbcore usbnet cdc_ether cdc_ncm dcd-wdm";

constexpr const char *PPP_MODULES =
    "zlib_inflate zlib_deflate slhc crc-ccitt ppp_generic bsd_comp ppp_deflate ppp_async ppp_synctty ppp_mppe "
    "pppox pppoe";
// The zlib modules stay loaded: others may use them.
constexpr const char *PPP_MODULES_UNLOAD =
    "pppoe pppox ppp_mppe ppp_synctty ppp_async ppp_deflate bsd_comp ppp_generic slhc crc-ccitt";

constexpr const char *VPN_LOG_TAG = "vpn modules";
constexpr const char *VPN_MODULES_UNLOAD =
    "nf_nat_pptp nf_conntrack_pptp nf_nat_proto_gre nf_conntrack_proto_gre ip_nat_pptp ip_nat_proto_gre "
    "ip_conntrack_pptp ip_conntrack_proto_gre";

// Each list names a module under its newer and its older kernel name;
// whichever exists loads.
struct vpn_module {
    const char *names;
    const char *loaded;
};
constexpr vpn_module VPN_MODULES[] = {
    {"nf_conntrack_proto_gre ip_conntrack_proto_gre", "nf_conntrack_proto_gre successfully loaded"},
    {"nf_nat_proto_gre ip_nat_proto_gre", "nf_nat_proto_gre successfully loaded"},
    {"nf_conntrack_pptp ip_conntrack_pptp", "nf_conntrack_pptp successfully loaded"},
    {"nf_nat_pptp ip_nat_pptp", "nf_nat_pptp successfully loaded"},
};

constexpr const char *DRIVER_LOG_TAG = "drivers";

// The kernel names a module with '_' where its file has '-'.
std::string sysfs_module_name(const char *module) {
    std::string name = module;
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
}

bool module_loaded(const char *module) {
    std::string path = "/sys/module/" + sysfs_module_name(module);
    return d_exists(path.c_str());
}

// True when an eth interface is driven by the (already loaded) module.
bool module_drives_eth(const char *module) {
    std::string want = sysfs_module_name(module);
    for (int i = 0; i < 64; ++i) {
        std::string link = "/sys/class/net/eth" + std::to_string(i) + "/device/driver/module";
        char target[256];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const char *base = std::strrchr(target, '/');
        if (want == (base ? base + 1 : target)) return true;
    }
    return false;
}

// ---- Loading without a process per module ----------------------------------------
// The kernel loads a module from an open file (finit_module); the file and
// the modules it needs are listed in modules.dep of the running kernel's
// module directory. A module that list does not name, and that the kernel
// has not built in, does not exist: no loader is run for it. Where the
// kernel refuses a direct load (no right to load modules, a compression it
// cannot unpack), the loader program does the work.

struct module_file {
    std::string path;               // below the module directory
    std::vector<std::string> deps;  // names, in the order of modules.dep
};

struct module_index {
    bool read = false;  // modules.dep was read: it says what exists
    std::string dir;
    std::map<std::string, module_file> files;
    std::set<std::string> builtin;
};

std::string module_dir() {
    struct utsname u;
    if (uname(&u) != 0) return {};
    return std::string("/lib/modules/") + u.release;
}

// "kernel/drivers/net/foo-bar.ko.xz" names the module foo_bar.
std::string module_name_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t ko = base.find(".ko");
    return sysfs_module_name(std::string(base.substr(0, ko)).c_str());
}

const module_index &modules() {
    static module_index index = [] {
        module_index m;
        m.dir = module_dir();
        if (m.dir.empty()) return m;
        auto dep = read_file((m.dir + "/modules.dep").c_str());
        if (!dep) return m;
        m.read = true;
        std::string_view text = *dep;
        while (!text.empty()) {
            std::size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            module_file f;
            f.path = line.substr(0, colon);
            std::string_view rest = line.substr(colon + 1);
            while (!rest.empty()) {
                std::size_t sp = rest.find(' ');
                std::string_view word = rest.substr(0, sp);
                rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
                if (!word.empty()) f.deps.push_back(module_name_of(word));
            }
            std::string name = module_name_of(f.path);
            m.files.emplace(std::move(name), std::move(f));
        }
        if (auto builtin = read_file((m.dir + "/modules.builtin").c_str())) {
            std::string_view b = *builtin;
            while (!b.empty()) {
                std::size_t nl = b.find('\n');
                std::string_view line = b.substr(0, nl);
                b.remove_prefix(nl == std::string_view::npos ? b.size() : nl + 1);
                if (!line.empty()) m.builtin.insert(module_name_of(line));
            }
        }
        return m;
    }();
    return index;
}

// missing: no such module, or it found nothing to drive; refused: the
// kernel would not take it from us (the loader program may).
enum class direct { loaded, missing, refused };

// One module file into the kernel; EEXIST (loaded meanwhile) counts as loaded.
direct finit_one(const module_index &m, const module_file &f) {
    std::string path = m.dir + "/" + f.path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return direct::refused;
    unsigned flags = f.path.size() > 3 && f.path.substr(f.path.size() - 3) != ".ko" ? MODULE_INIT_COMPRESSED_FILE : 0;
    long rc = syscall(SYS_finit_module, fd, "", flags);
    int err = errno;
    close(fd);
    if (rc == 0 || err == EEXIST) return direct::loaded;
    // The module ran and found nothing to drive: the loader program would
    // get the same answer.
    if (err == ENODEV || err == ENXIO) return direct::missing;
    return direct::refused;
}

// Loads name and what it needs; the names loaded here go to `loaded`, the
// dependencies first.
direct load_direct(const char *module, std::vector<std::string> &loaded) {
    const module_index &m = modules();
    std::string name = sysfs_module_name(module);
    if (!m.read) return direct::refused;
    if (m.builtin.count(name)) return direct::loaded;
    auto it = m.files.find(name);
    if (it == m.files.end()) return direct::missing;
    const module_file &f = it->second;
    // modules.dep lists what a module needs with the deepest last.
    for (auto dep = f.deps.rbegin(); dep != f.deps.rend(); ++dep) {
        if (module_loaded(dep->c_str())) continue;
        auto d = m.files.find(*dep);
        if (d == m.files.end()) return direct::refused;
        direct got = finit_one(m, d->second);
        if (got != direct::loaded) return got;
        loaded.push_back(*dep);
    }
    if (module_loaded(name.c_str())) return direct::loaded;
    direct d = finit_one(m, f);
    if (d == direct::loaded) loaded.push_back(name);
    return d;
}

// How a module of the probe was loaded, so that it is unloaded the same way.
struct probe_load {
    bool ok = false;
    bool by_program = false;
    std::vector<std::string> loaded;  // loaded directly: the module last
};

// What was loaded directly, the last first; false when the last would not go.
bool remove_direct(const std::vector<std::string> &loaded) {
    bool removed = true;
    for (auto name = loaded.rbegin(); name != loaded.rend(); ++name)
        if (syscall(SYS_delete_module, name->c_str(), O_NONBLOCK) != 0 && name == loaded.rbegin()) removed = false;
    return removed;
}

probe_load load_module(const char *module, bool use_insmod) {
    probe_load p;
    direct d = load_direct(module, p.loaded);
    if (d == direct::loaded) {
        p.ok = true;
        return p;
    }
    // The modules it needs that did load go again (the loader program loads
    // its own).
    remove_direct(p.loaded);
    p.loaded.clear();
    if (d == direct::missing) return p;
    p.by_program = true;
    p.ok = (use_insmod ? eval_va("insmod", module, nullptr) : eval_va("modprobe", module, nullptr)) == 0;
    return p;
}

// The module, then what was loaded for it alone (still unused).
void unload_module(const char *module, bool use_insmod, const probe_load &p) {
    if (!p.by_program && remove_direct(p.loaded)) return;
    if (use_insmod)
        eval_va("rmmod", module, nullptr);
    else
        eval_va("modprobe", "-r", module, nullptr);
}

// A probe that found nothing is remembered for this hardware (the digest of
// its device list) and this kernel (whose modules were tried): the next boot
// does not probe again until either changes.
std::string nothing_found_key(const char *list_key) { return std::string(list_key) + "_none"; }

std::string probe_identity(const char *digest) {
    struct utsname u;
    std::string release = uname(&u) == 0 ? u.release : "";
    return std::string(digest) + " " + release;
}

// The digest of the PCI device list: the device numbers of every line.
char *pci_digest(const char *source, char *buf, std::size_t size) {
    FILE *f = std::fopen(source, "re");
    if (!f) return nullptr;
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long slot = 0, ids = 0;
        if (std::sscanf(line, "%lx %lx", &slot, &ids) != 2) continue;
        char part[32];
        std::snprintf(part, sizeof part, " %lx ", ids);
        text += part;
    }
    std::fclose(f);
    return hash_string(text.c_str(), buf, size);
}

void vpn_modules_unload(void) {
    rmmod(VPN_MODULES_UNLOAD);
    vx_loginfo(VPN_LOG_TAG, "vpn modules successfully unloaded");
}

}  // namespace

bool in_driver_table(const char *const *table, const char *name) {
    for (const char *const *m = table; *m; ++m)
        if (std::strcmp(*m, name) == 0) return true;
    return false;
}

bool probe_net_drivers(const char *source, const char *digest_key, const char *list_key,
                       const char *const *table, bool use_insmod) {
    char digest[DIGEST_SIZE];
    bool pci = std::strcmp(source, "/proc/bus/pci/devices") == 0;
    if (!(pci ? pci_digest(source, digest, sizeof digest) : hash_file_string(source, digest, sizeof digest)))
        return false;

    // Known hardware: the drivers chosen last time. Only names of the table
    // are loaded; anything else in the list is refused.
    if (nvram_match(digest_key, digest) && !nvram_empty(list_key)) {
        std::string list = nvram_safe_get(list_key);
        char module[256];
        foreach_word(module, list.c_str(), next) {
            if (!in_driver_table(table, module)) {
                vx_logerror(DRIVER_LOG_TAG, "%s: refusing \"%s\", not a known network driver", list_key, module);
                continue;
            }
            if (!module_loaded(module)) load_module(module, use_insmod);
        }
        return true;
    }

    std::string none_key = nothing_found_key(list_key);
    std::string identity = probe_identity(digest);
    if (nvram_match(digest_key, digest) && nvram_match(none_key.c_str(), identity.c_str())) return false;

    int count = getifcount("eth");
    nvram_unset(list_key);
    std::string found;
    for (const char *const *m = table; *m; ++m) {
        const char *module = *m;
        // A driver that is already there (loaded earlier or built in) is
        // never unloaded: its interfaces would go with it.
        if (module_loaded(module)) {
            if (module_drives_eth(module)) {
                if (!found.empty()) found += ' ';
                found += module;
                nvram_set(list_key, found.c_str());
            }
            continue;
        }
        // A module that does not load is not there: nothing to undo.
        probe_load loaded = load_module(module, use_insmod);
        if (!loaded.ok) continue;
        int now = getifcount("eth");
        if (now > count) {
            if (!found.empty()) found += ' ';
            found += module;
            nvram_set(list_key, found.c_str());
            count = now;
        } else {
            unload_module(module, use_insmod, loaded);
        }
    }
    nvram_set(digest_key, digest);
    if (found.empty())
        nvram_set(none_key.c_str(), identity.c_str());
    else
        nvram_unset(none_key.c_str());
    nvram_commit();
    return !found.empty();
}

bool detect_pci_drivers(void) {
    return probe_net_drivers("/proc/bus/pci/devices", "pci_detected", "pcidrivers", PCI_NET_DRIVERS, false);
}

bool detect_usb_drivers(void) {
    insmod(USB_BASE_MODULES);
    return probe_net_drivers("/proc/bus/usb/devices", "usb_detected", "usbdrivers", USB_NET_DRIVERS, true);
}

void start_detectdrivers(void) {
    nvram_set("usb_detected", "0");
    nvram_set("pci_detected", "0");
    nvram_safe_unset(nothing_found_key("usbdrivers").c_str());
    nvram_safe_unset(nothing_found_key("pcidrivers").c_str());
    detect_pci_drivers();
    detect_usb_drivers();
}

void start_pppmodules(void) { insmod(PPP_MODULES); }
void stop_pppmodules(void) { rmmod(PPP_MODULES_UNLOAD); }

// The start unloads the helpers before loading them again, but keeps the
// record of pptp_pass: a caller that recorded the key before starting (the
// firewall build) must see "unchanged" next time. Only the stop drops it.
void start_vpn_modules(void) {
    vpn_modules_unload();
    if (!nvram_matchi("pptp_pass", 1)) return;
    for (const vpn_module &m : VPN_MODULES) {
        insmod(m.names);
        vx_loginfo(VPN_LOG_TAG, "%s", m.loaded);
    }
}

void stop_vpn_modules(void) {
    vpn_modules_unload();
    nvram_delstates(vpn_modules_deps());
}

void start_drivers(void) {}
void stop_drivers(void) {}
void start_drivers_net(void) {}
