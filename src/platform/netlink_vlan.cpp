// VLAN interfaces and bonds through rtnetlink, the 8021q ioctl and sysfs.
#include "platform/netlink_vlan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_vlan.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netif.h"
#include "platform/rtnl.h"
#include "platform/shutils.h"

namespace {

// Sets errno and returns -1 in one expression, so every error path can end in "return fail(...)".
// Code that closes a descriptor first saves errno and hands it back through here, because close
// may overwrite it.
int fail(int err) {
    errno = err;
    return -1;
}

// A link request: ifinfomsg header, then attributes.
ifinfomsg *link_request(nl_msg &m, int type, int flags) {
    // The returned header is where callers that target an existing link set ifi_index, which they
    // do before appending attributes.
    auto *ifi = static_cast<ifinfomsg *>(nl_init(m, type, flags, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    return ifi;
}

bool path_exists(const std::string &p);

// Gives 0 for a malformed name as well as for a missing interface, so callers run valid_ifname
// again to choose between EINVAL and ENODEV.
int index_of(const char *ifname) {
    if (!valid_ifname(ifname) || !path_exists(std::string("/sys/class/net/") + ifname)) return 0;
    return static_cast<int>(ifindex(ifname));
}

// ---- sysfs -----------------------------------------------------------------------------

int write_text(const std::string &path, const std::string &value) {
    // Without O_CREAT a missing attribute fails instead of creating a file. O_NOFOLLOW refuses a
    // symlink only as the last path component, so the links under /sys/class/net still work as
    // directories.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    ssize_t n;
    // Retries only when a signal interrupts before anything is written. A sysfs value has to
    // arrive in one write, so a short count is reported as EIO rather than continued.
    do n = write(fd, value.data(), value.size());
    while (n < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(value.size())) return fail(n < 0 ? err : EIO);
    return 0;
}

// Follows symlinks, and counts any stat failure as absent, not just ENOENT.
bool path_exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The driver numbers these modes 0 to 6 in this order. valid_bond_mode has that digit range
// written out, so a new mode needs both changed.
const char *const bond_modes[] = {"balance-rr", "active-backup", "balance-xor", "broadcast",
                                  "802.3ad",    "balance-tlb",   "balance-alb"};
const char *const bond_policies[] = {"layer2", "layer2+3", "layer3+4", "encap2+3", "encap3+4", "vlan+srcmac"};

}  // namespace

// ---- VLANs -----------------------------------------------------------------------------

bool valid_vlan_id(int id) { return id >= 0 && id <= 4094; }

// The four-character limit keeps v at 9999 or less, so it cannot overflow. Signs and spaces are
// refused but leading zeros pass: "0010" gives 10, while "00010" and "4095" give -1.
int parse_vlan_id(const char *text) {
    if (!text || !*text || std::strlen(text) > 4) return -1;
    int v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
    }
    return valid_vlan_id(v) ? v : -1;
}

int vlan_set_name_type(vlan_name_type type) {
    if (type < VLAN_NAME_VLAN_PLUS_VID || type > VLAN_NAME_DEV_PLUS_VID_NO_PAD) return fail(EINVAL);
    // The socket carries no traffic; it is only a descriptor to issue the ioctl on.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    vlan_ioctl_args args{};
    args.cmd = SET_VLAN_NAME_TYPE_CMD;
    args.u.name_type = static_cast<unsigned>(type);
    int rc = ioctl(s, SIOCSIFVLAN, &args);
    int err = errno;
    close(s);
    return rc < 0 ? fail(err) : 0;
}

int vlan_set_egress_map(const char *ifname, int skb_priority, int vlan_priority) {
    // A negative skb_priority must be stopped here, since the unsigned cast below would turn it
    // into a huge priority.
    if (!valid_ifname(ifname) || skb_priority < 0 || vlan_priority < 0 || vlan_priority > 7) return fail(EINVAL);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    vlan_ioctl_args args{};
    args.cmd = SET_VLAN_EGRESS_PRIORITY_CMD;
    // args starts zeroed and the copy leaves out the last byte, so device1 stays terminated.
    std::strncpy(args.device1, ifname, sizeof args.device1 - 1);
    args.u.skb_priority = static_cast<unsigned>(skb_priority);
    args.vlan_qos = static_cast<short>(vlan_priority);
    int rc = ioctl(s, SIOCSIFVLAN, &args);
    int err = errno;
    close(s);
    return rc < 0 ? fail(err) : 0;
}

// parent is looked at only for the two DEV types, so it may be null for the others. "%.4i" pads
// with zeros to four digits: eth0 with ID 5 gives eth0.0005.
std::string vlan_name(vlan_name_type type, const char *parent, int id) {
    if (!valid_vlan_id(id)) return {};
    std::string name;
    switch (type) {
        case VLAN_NAME_VLAN_PLUS_VID:
            name = strprintf("vlan%.4i", id);
            break;
        case VLAN_NAME_VLAN_PLUS_VID_NO_PAD:
            name = strprintf("vlan%i", id);
            break;
        case VLAN_NAME_DEV_PLUS_VID:
            if (!valid_ifname(parent)) return {};
            name = strprintf("%s.%.4i", parent, id);
            break;
        case VLAN_NAME_DEV_PLUS_VID_NO_PAD:
            if (!valid_ifname(parent)) return {};
            name = strprintf("%s.%i", parent, id);
            break;
    }
    // Catches results that are too long: an 11-character parent with padded ID 5 makes 16
    // characters and yields "", though unpadded it makes 13 and fits. A type outside the enum
    // leaves name empty and ends here too.
    return valid_ifname(name.c_str()) ? name : std::string();
}

int vlan_add(const char *parent, const char *name, int id, int proto, const int *egress) {
    if (!valid_ifname(name) || !valid_vlan_id(id)) return fail(EINVAL);
    if (proto != VLAN_PROTO_8021Q && proto != VLAN_PROTO_8021AD) return fail(EINVAL);
    if (egress)
        for (int k = 0; k < 8; ++k)
            if (egress[k] < 0 || egress[k] > 7) return fail(EINVAL);
    int link = index_of(parent);
    if (!valid_ifname(parent)) return fail(EINVAL);
    if (!link) return fail(ENODEV);

    nl_msg r;
    // NLM_F_EXCL makes an existing interface of that name an error instead of a request to alter
    // it.
    link_request(r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    nl_attr_val<std::uint32_t>(r, IFLA_LINK, static_cast<std::uint32_t>(link));
    nl_attr_str(r, IFLA_IFNAME, name);
    rtattr *info = nl_nest_begin(r, IFLA_LINKINFO);
    nl_attr_str(r, IFLA_INFO_KIND, "vlan");
    rtattr *data = nl_nest_begin(r, IFLA_INFO_DATA);
    nl_attr_val<std::uint16_t>(r, IFLA_VLAN_ID, static_cast<std::uint16_t>(id));
    // The protocol travels in network byte order, unlike the ID above it, which stays in host
    // order.
    nl_attr_val<std::uint16_t>(r, IFLA_VLAN_PROTOCOL, htons(static_cast<std::uint16_t>(proto)));
    if (egress) {
        rtattr *qos = nl_nest_begin(r, IFLA_VLAN_EGRESS_QOS);
        // All eight mappings are sent, zeros included. With egress[5] = 3, the entry is from 5 to
        // 3.
        for (int k = 0; k < 8; ++k) {
            ifla_vlan_qos_mapping m{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(egress[k])};
            nl_attr_val(r, IFLA_VLAN_QOS_MAPPING, m);
        }
        nl_nest_end(r, qos);
    }
    // Nests close innermost first, because the length of each outer attribute has to cover those
    // inside it.
    nl_nest_end(r, data);
    nl_nest_end(r, info);
    return nl_talk(r);
}

bool link_exists(const char *name) { return valid_ifname(name) && path_exists(std::string("/sys/class/net/") + name); }

int link_delete(const char *name) {
    int index = index_of(name);
    if (!valid_ifname(name)) return fail(EINVAL);
    if (!index) return fail(ENODEV);
    nl_msg r;
    ifinfomsg *ifi = link_request(r, RTM_DELLINK, 0);
    ifi->ifi_index = index;
    return nl_talk(r);
}

// ---- Bonds -----------------------------------------------------------------------------

bool valid_bond_mode(const char *mode) {
    if (!mode) return false;
    // The test of mode[1] admits single digits only, so "10" is refused; for an empty string the
    // first comparison fails and mode[1] is never read.
    if (mode[0] >= '0' && mode[0] <= '6' && mode[1] == 0) return true;
    for (const char *m : bond_modes)
        if (std::strcmp(mode, m) == 0) return true;
    return false;
}

bool valid_bond_policy(const char *policy) {
    if (!policy) return false;
    for (const char *p : bond_policies)
        if (std::strcmp(policy, p) == 0) return true;
    return false;
}

bool isbond(const char *ifname) {
    return valid_ifname(ifname) && path_exists(std::string("/sys/class/net/") + ifname + "/bonding");
}

int bond_load_module(const char *mode, int max_bonds, const char *policy) {
    if (!valid_bond_mode(mode) || !valid_bond_policy(policy) || max_bonds < 1 || max_bonds > MAX_BONDS)
        return fail(EINVAL);
    std::string o_mode = std::string("mode=") + mode;
    std::string o_max = "max_bonds=" + std::to_string(max_bonds);
    std::string o_policy = std::string("xmit_hash_policy=") + policy;
    // /proc/modules is absent on a kernel without module support, where modprobe would be
    // pointless. Its result is not used, since the loop below checks each bond itself.
    if (path_exists("/proc/modules") && !path_exists("/sys/module/bonding"))
        eval_va("modprobe", "bonding", "miimon=1000", "downdelay=200", "updelay=200", o_mode.c_str(), o_max.c_str(),
                o_policy.c_str(), nullptr);

    // Bonds the module did not make get the same settings one by one.
    int missing = 0;
    // A bond that already exists is skipped with its settings untouched. One that cannot be
    // created is counted and the loop goes on, so a single failure does not cost the remaining
    // bonds.
    for (int i = 0; i < max_bonds; ++i) {
        std::string bond = "bond" + std::to_string(i);
        if (isbond(bond.c_str())) continue;
        std::string dir = "/sys/class/net/" + bond + "/bonding/";
        if (write_text("/sys/class/net/bonding_masters", "+" + bond) < 0 || !isbond(bond.c_str())) {
            ++missing;
            continue;
        }
        // The mode goes in while the new bond is still down and without slaves, as the driver
        // refuses to change it later. miimon has to precede the two delays, which are rejected
        // while link monitoring is off.
        write_text(dir + "mode", mode);
        write_text(dir + "xmit_hash_policy", policy);
        write_text(dir + "miimon", "1000");
        write_text(dir + "downdelay", "200");
        write_text(dir + "updelay", "200");
    }
    return missing ? fail(ENODEV) : 0;
}

int bond_enslave(const char *bond, const char *slave) {
    int master = index_of(bond);
    int index = index_of(slave);
    if (!valid_ifname(bond) || !valid_ifname(slave)) return fail(EINVAL);
    if (!master || !index) return fail(ENODEV);
    // Checked before the slave is taken down, so naming an ordinary interface as the bond does not
    // interrupt the slave.
    if (!isbond(bond)) return fail(EINVAL);
    // Null address and mask leave the slave's addresses alone. The result is ignored: if the slave
    // stays up, the kernel's refusal comes back from nl_talk.
    ifconfig(slave, 0, nullptr, nullptr);
    nl_msg r;
    ifinfomsg *ifi = link_request(r, RTM_NEWLINK, 0);
    // The request modifies the slave; the bond appears only as its IFLA_MASTER attribute.
    ifi->ifi_index = index;
    nl_attr_val<std::uint32_t>(r, IFLA_MASTER, static_cast<std::uint32_t>(master));
    return nl_talk(r);
}

int bond_release(const char *slave) {
    int index = index_of(slave);
    if (!valid_ifname(slave)) return fail(EINVAL);
    if (!index) return fail(ENODEV);
    nl_msg r;
    ifinfomsg *ifi = link_request(r, RTM_NEWLINK, 0);
    ifi->ifi_index = index;
    // Master index 0 means no master, so the current bond need not be known.
    nl_attr_val<std::uint32_t>(r, IFLA_MASTER, 0);
    return nl_talk(r);
}

// ---- Board switch ----------------------------------------------------------------------

void getPortMapping(int map[6]) {
    // The generic board: logical and physical ports are the same.
    (void)map;
}
