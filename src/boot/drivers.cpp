// Kernel modules the hardware and the configuration call for: the network
// adapter drivers found by probing, the PPP stack and the PPTP/GRE
// connection-tracking helpers. The driver services have no work of their own.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/boot.h"
#include "boot/boot_internal.h"
#include "core/service.h"
#include "platform/board.h"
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

int load_module(const char *module, bool use_insmod) {
    return use_insmod ? eval_va("insmod", module, nullptr) : eval_va("modprobe", module, nullptr);
}

void unload_module(const char *module, bool use_insmod) {
    if (use_insmod)
        eval_va("rmmod", module, nullptr);
    else
        eval_va("modprobe", "-r", module, nullptr);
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
        if (load_module(module, use_insmod) != 0) {
            unload_module(module, use_insmod);
            continue;
        }
        int now = getifcount("eth");
        if (now > count) {
            if (!found.empty()) found += ' ';
            found += module;
            nvram_set(list_key, found.c_str());
            count = now;
        } else {
            unload_module(module, use_insmod);
        }
    }
    nvram_set(digest_key, digest);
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
