#pragma once
// VLAN interfaces (802.1Q and 802.1ad) and bonds, done directly through the
// kernel (rtnetlink, the 8021q ioctl, sysfs) rather than by running vconfig,
// ip or ifenslave. Like netif.h: arguments are checked first (interface names,
// VLAN IDs 0..4094, priorities 0..7, bond modes and hash policies from their
// known sets), and every call returns 0, or -1 with errno set (EINVAL for bad
// input, else the kernel's errno). Nothing here logs.

#include <string>

// ---- VLANs ------------------------------------------------------------------
inline constexpr int VLAN_PROTO_8021Q = 0x8100;   // customer tag
inline constexpr int VLAN_PROTO_8021AD = 0x88a8;  // service tag (QinQ)

bool valid_vlan_id(int id);  // 0..4094
// A decimal VLAN ID text ("10"), or -1 for anything else.
int parse_vlan_id(const char *text);

// How the kernel names VLAN interfaces it creates by ID (vconfig's
// set_name_type): the numbers of linux/if_vlan.h.
enum vlan_name_type {
    VLAN_NAME_VLAN_PLUS_VID = 0,         // vlan0005
    VLAN_NAME_DEV_PLUS_VID = 1,          // eth0.0005
    VLAN_NAME_VLAN_PLUS_VID_NO_PAD = 2,  // vlan5
    VLAN_NAME_DEV_PLUS_VID_NO_PAD = 3,   // eth0.5
};
// Sets the name type of this network namespace (/proc/net/vlan/config shows it).
int vlan_set_name_type(vlan_name_type type);
// The name a VLAN of parent with id gets under a name type; "" when it would
// not be a valid interface name (more than 15 characters).
std::string vlan_name(vlan_name_type type, const char *parent, int id);

// Creates the VLAN interface name on parent with id and protocol
// (VLAN_PROTO_8021Q or VLAN_PROTO_8021AD). egress: null, or eight VLAN
// priorities (0..7) for the packet priorities 0..7 (the egress QoS map).
int vlan_add(const char *parent, const char *name, int id, int proto, const int *egress = nullptr);
// One entry of a VLAN interface's egress QoS map (vconfig's set_egress_map):
// packets of skb_priority leave with VLAN priority vlan_priority (0..7).
int vlan_set_egress_map(const char *ifname, int skb_priority, int vlan_priority);
// Deletes a VLAN (or any virtual) interface.
int link_delete(const char *name);
// Whether an interface exists, asked of sysfs: unlike an ioctl on a missing
// name (if_nametoindex), this never makes the kernel run modprobe for a
// "netdev-<name>" module, which costs a process per question on a kernel
// with modules.
bool link_exists(const char *name);

// ---- Bonds ------------------------------------------------------------------
// The bonding driver's modes (names "balance-rr" ... "balance-alb", or the
// numbers "0".."6") and transmit hash policies ("layer2", "layer2+3",
// "layer3+4", "encap2+3", "encap3+4", "vlan+srcmac").
bool valid_bond_mode(const char *mode);
bool valid_bond_policy(const char *policy);
inline constexpr int MAX_BONDS = 64;

// Loads the bonding module with the router's link monitoring (miimon=1000,
// downdelay=200, updelay=200) and mode=, max_bonds= (1..MAX_BONDS) and
// xmit_hash_policy= through modprobe, with every option checked first. Bonds
// bond0..bond(max_bonds - 1) that the module did not make (bonding built in,
// or a module that was still loaded) are created through sysfs with the same
// settings. 0 when every bond exists afterwards.
int bond_load_module(const char *mode, int max_bonds, const char *policy);
// Enslaves an interface: it is taken down first (the kernel refuses an
// interface that is up) and joins the bond, which brings it up again.
int bond_enslave(const char *bond, const char *slave);
int bond_release(const char *slave);  // takes it out of whatever bond it is in
bool isbond(const char *ifname);      // a bond in the kernel

// ---- Board switch -----------------------------------------------------------
// The board's physical switch port for each logical port 0..5, rewritten in
// place. The generic board keeps the logical numbers.
void getPortMapping(int map[6]);
