#pragma once
// Queries about the router's interfaces and addresses that every network
// subsystem asks: which interface is the WAN, which bridge a port belongs
// to, address arithmetic. Answers come from the store and the kernel.

#include <cstddef>
#include <string>

// ---- WAN ----------------------------------------------------------------------
// The interface that carries WAN IP traffic: the PPP interface for the PPP
// types, otherwise the WAN port. Copied into buf (cut to size); returns buf.
const char *safe_get_wan_face(char *buf, std::size_t size = 16);
// The WAN address as text, possibly "".
const char *get_wan_ipaddr(void);
// True when wk_mode is "gateway" (the router does source NAT).
bool has_gateway(void);
// True when addr is a valid IPv4 address other than 0.0.0.0 and wan_proto is
// not "disabled".
bool wanactive(const char *addr);

// ---- Bridges and ports (from the configuration, before the kernel knows) -------
// The bridge the interface belongs to: its bridgesif entry, else lan_ifname.
const char *getBridge(const char *ifname, char *buf, std::size_t size = 32);
// Settings of a bridge: STP "On"/"Off" text, max age and forward delay in seconds.
const char *getBridgeSTPType(const char *bridge, char *buf, std::size_t size = 8);
int getBridgeSTP(const char *bridge);
int getBridgeMaxAge(const char *bridge);
int getBridgeForwardDelay(const char *bridge);
// The MTU and queue length for an interface as decimal text.
std::string getMTU(const char *ifname);
std::string getTXQ(const char *ifname);
bool isvlan(const char *ifname);
bool isbridge(const char *ifname);
// Every interface of the router, space-separated.
std::string getIfLists(void);

// ---- Wireless station queries ---------------------------------------------------
// The interface in station mode, the wireless-client-bridge interface, and the
// radio's base device, or "" when there is none.
const char *getSTA(void);
const char *getWET(void);
const char *get_wdev(void);

// ---- Addresses --------------------------------------------------------------------
// The prefix length of a dotted netmask (0 for a bad one).
int getmask(const char *netmask);
// The first IPv4 address of an interface as "a.b.c.d/len", or "".
std::string get_ipfrominterface(const char *ifname);
bool sv_valid_ipaddr(const char *addr);
// Octet idx (0..3) of a dotted address, or -1.
int get_single_ip(const char *addr, int idx);
// Appends word to the space-separated list in buf (within size).
char *strspcattach(char *buf, std::size_t size, const char *word);
