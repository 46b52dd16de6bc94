#pragma once
// Queries about the router's interfaces and addresses that every network
// subsystem asks: which interface is the WAN, which bridge a port belongs
// to, address arithmetic. Answers come from the store and the kernel.

#include <cstddef>
#include <string>

// ---- WAN ----------------------------------------------------------------------
// The interface that carries WAN IP traffic: the PPP interface for the PPP
// types, otherwise the WAN port. Copied into buf (cut to size); returns buf.
// Which is: wan_proto "disabled": lan_ifname (br0); the PPP types (pppoe,
// pppoe_dual, pptp, l2tp): pppd_pppifname, else "ppp0"; a wireless station
// WAN (getSTA): that interface; otherwise wan_ifname.
const char *safe_get_wan_face(char *buf, std::size_t size = 16);
// The WAN address as text, possibly "": pptp_get_ip for PPTP, l2tp_get_ip
// for L2TP, otherwise wan_ipaddr.
const char *get_wan_ipaddr(void);
// True when wk_mode is "gateway" (the router does source NAT).
bool has_gateway(void);
// True when addr is a valid IPv4 address other than 0.0.0.0 and wan_proto is
// not "disabled".
bool wanactive(const char *addr);

// ---- Bridges and ports (from the configuration, before the kernel knows) -------
// The bridge the interface belongs to: its bridgesif entry, else lan_ifname
// (br0 when unset). It answers from the configuration, so it can be asked
// before the port is attached.
const char *getBridge(const char *ifname, char *buf, std::size_t size = 32);
// Settings of a bridge from its `bridges` entry (name>stp>prio>mtu>fd>maxage):
// STP "On"/"Off" text, max age (default 20) and forward delay (default 15) in
// seconds. A bridge without an entry: STP from lan_stp for the LAN bridge
// ("1" on, anything else off), off for the others; the default times.
const char *getBridgeSTPType(const char *bridge, char *buf, std::size_t size = 8);
int getBridgeSTP(const char *bridge);
int getBridgeMaxAge(const char *bridge);
int getBridgeForwardDelay(const char *bridge);
// The MTU and queue length for an interface as decimal text: the <if>_mtu /
// <if>_txq key when it holds a sane number (MTU 68..65535, queue 0..100000),
// else the interface's current value, else "1500" / "1000".
std::string getMTU(const char *ifname);
std::string getTXQ(const char *ifname);
// A VLAN interface: known to the kernel's 8021q (/proc/net/vlan/<if>), or
// named like one ("<base>.<digits>", "vlan<digits>").
bool isvlan(const char *ifname);
bool isbridge(const char *ifname);  // a bridge in the kernel
// Every interface of the router (in the kernel, loopback left out),
// space-separated.
std::string getIfLists(void);

// ---- Wireless station queries ---------------------------------------------------
// The interface in station mode, the wireless-client-bridge interface, and the
// radio's base device, or "" when there is none. Until the wireless subsystem
// answers them, they come from the store: radio i (0..3) is wlan<i>; it is the
// station when wlan<i>_mode is "sta", "infra" or "apsta", the client bridge
// when it is "wet" or "apstawet" (a radio whose wlan<i>_net_mode is
// "disabled" counts as neither); the base device is wifi0 when it exists.
const char *getSTA(void);
const char *getWET(void);
const char *get_wdev(void);

// ---- Addresses --------------------------------------------------------------------
// The prefix length of a dotted netmask (0 for a bad or non-contiguous one:
// callers that must tell use mask_to_prefix of netif.h).
int getmask(const char *netmask);
// The first IPv4 address of an interface as "a.b.c.d/len", or "".
std::string get_ipfrominterface(const char *ifname);
bool sv_valid_ipaddr(const char *addr);  // a dotted quad
// Octet idx (0..3) of a dotted address, or -1.
int get_single_ip(const char *addr, int idx);
// Appends word to the space-separated list in buf (within size: a word that
// does not fit whole is left out).
char *strspcattach(char *buf, std::size_t size, const char *word);

