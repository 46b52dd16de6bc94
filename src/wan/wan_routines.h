#pragma once
// Inner routines of the WAN subsystem that its parts, and other subsystems,
// call directly (the service operations are in wan.h).

#include <cstddef>
#include <string>

// ---- WAN bring-up (wan.cpp) ---------------------------------------------------
// Brings the WAN up for wan_proto; status 0 at boot, 1 for a redial.
void start_wan(int status);
// Fills text (at least 18 bytes) with the default WAN MAC: the system MAC
// plus one (et1macaddr plus one with port_swap), unchanged on board 48409 or
// with the WAN disabled.
void compute_wan_mac(char *text);

// ---- WAN completion (wan_done.cpp) ------------------------------------------------
// Default route, resolver files, IPv6 and the WAN-bound services, then wanup 1.
void wan_done(const char *wan_face);

// ---- DHCP client (dhcpc.cpp) ----------------------------------------------------
inline constexpr const char *DHCPC_PIDFILE = "/var/run/udhcpc.pid";
inline constexpr const char *DHCPC_SCRIPT = "/tmp/dhcpc";
inline constexpr const char *DHCPC_EXPIRES = "/tmp/udhcpc.expires";
// Starts udhcpc on ifname in the background; a null pidfile starts the main
// client (default pid file and script), else the IPTV one.
void start_dhcpc(const char *ifname, const char *pidfile, const char *script);
// The WAN priority marking of a VLAN face: egress maps and mangle marks.
void wan_priority_marking(const char *ifname);
// Bound and renew: stores the lease of the environment and completes the WAN.
int dhcpc_bound(void);
// /tmp/udhcpc.expires := uptime + seconds.
void write_lease_expiry(long seconds);

// ---- Shared helpers (wan_util.cpp) -------------------------------------------------
// The WAN action lock: start_wan, stop_wan and the client event handlers hold
// it, so that one WAN action runs at a time. Waits at most timeout_s seconds;
// held() is false when it could not be taken. Nested locks in one process
// are free.
struct wan_action_lock {
    explicit wan_action_lock(int timeout_s = 15);
    ~wan_action_lock();
    wan_action_lock(const wan_action_lock &) = delete;
    wan_action_lock &operator=(const wan_action_lock &) = delete;
    bool held() const { return ok; }

   private:
    bool ok = false;
    bool outer = false;
};
// Lets go of this process's hold on the WAN action lock for a wait on an
// event that takes the lock itself (the DHCP client's bound event during the
// PPTP start), and takes it back (bounded) when the wait ends.
struct wan_action_pause {
    wan_action_pause();
    ~wan_action_pause();
    wan_action_pause(const wan_action_pause &) = delete;
    wan_action_pause &operator=(const wan_action_pause &) = delete;

   private:
    int depth = 0;
};
inline constexpr const char *WAN_LOCK_PATH = "/tmp/.wan_action.lock";
// Left by stop_wan, removed by the WAN start and the DHCP client start: a
// client event that finds it (one that waited while the WAN was stopped) is
// not applied.
inline constexpr const char *WAN_STOPPED = "/tmp/.wan_stopped";
bool wan_stopped(void);
// Nonzero when another process holds the WAN action lock.
int check_action(void);

// Kernel host and domain names from wan_hostname / router_name and
// wan_domain / wan_get_domain (names that are not host names are skipped).
void set_host_domain_name(void);
// The IPv4 address of a host name (/etc/hosts, then the resolver's DNS
// servers), "0.0.0.0" when it cannot be resolved.
std::string getIPFromName(const char *name);
// Nonzero when the WAN link num (0: main, 1: second PPPoE link) is up.
int check_wan_link(int num);
// The board's base MAC ("" when unknown).
std::string getSystemMac(void);
// Broadcast address of addr/mask, "" for bad input.
std::string get_broadcast(const char *addr, const char *mask);
// Deletes the default routes of ifname one by one until none is left
// (bounded); the number deleted.
int del_default_routes(const char *ifname);
// Hands a route list that a DHCP client left in /tmp to the firmware's
// route script, as data, when it is a regular file owned by root that only
// root may write; otherwise logs and skips it.
void run_route_list(const char *path);

// ---- Kernel calls the network layer lacks (wan_net.cpp) ------------------------
int set_allmulti(const char *ifname, bool on);
// IPv6: global addresses of one interface removed; an address added; a
// default route with a metric added.
int addr6_flush_global(const char *ifname);
int addr6_add(const char *ifname, const char *addr, int prefixlen);
int route6_add_default(const char *ifname, int metric);

// ---- PPP links (ppp.cpp) --------------------------------------------------------
// The PPP branches of the WAN start, with the port the link runs over.
void start_wan_pppoe(int status, const char *port);
void start_wan_pptp(int status, const char *port);
// PPPoE over a port that keeps its own address; status 0 boot, 1 redial.
void start_pppoe_dual(int status);
// L2TP through xl2tpd; status 0 boot (files, modules), 1 redial.
void start_l2tp(int status);
// The options file of the PPTP link; 0, or -1 (logged) when the server or
// the port address cannot go into it.
int write_pptp_options(const char *server, const char *user);
// The older PPPoE client for connection 0 or 1.
void start_pppoecd(int index);
// tvnicfrom := wan_iface when the tunnel carries IPTV (pptp_iptv 1), else unset.
void set_tvnicfrom();

// ---- IPv6 tunnels (built with that part) --------------------------------------------
void start_ipv6_tunnel(const char *wan_face);
void stop_ipv6_tunnel(const char *wan_face);
