#pragma once
// The files the PPP links share in /tmp/ppp, and the checks of the values
// that go into pppd's and xl2tpd's files.

#include <string>
#include <string_view>

inline constexpr const char *PPP_DIR = "/tmp/ppp";
inline constexpr const char *PPP_LINK = "/tmp/ppp/link";
inline constexpr const char *PPP_LINK_1 = "/tmp/ppp/link_1";
inline constexpr const char *HOOK_ENTRY = "/sbin/rc";
inline constexpr const char *L2TP_CONTROL = "/var/run/xl2tpd/l2tp-control";

// /tmp/ppp exists, is a directory (not a link) owned by root and only root
// may enter it (an older, wider one is narrowed to 0700). False, logged,
// when it cannot be made so.
bool ppp_dir_ready();
// Makes a private directory the same way (/var/run/xl2tpd, /tmp/xl2tpd).
bool private_dir_ready(const char *dir);

// path becomes a symbolic link to target (whatever was there is replaced).
void link_hook(const char *path, const char *target);
// ip-up and ip-down in /tmp/ppp link to the hook entry.
void link_ppp_hooks();

// The user name or password of key, cut to 79 characters, for a pppd file:
// false (logged, naming the key, never the value) when it holds a quote, a
// line end, a control character or a NUL, which the options and secrets
// files cannot carry.
bool ppp_credential(const char *key, std::string &out);
// A value inside pppd's single quotes: backslashes doubled.
std::string ppp_quoted(std::string_view value);

// pap-secrets and chap-secrets (mode 0600) with one line for user and password.
// 0, or -1 (reported with perror(path)).
int write_ppp_secrets(const std::string &user, const std::string &password);
// An options file of pppd (mode 0600) of link ("pppoe", "pptp", "l2tp"), as
// this platform's pppd takes it.
int write_ppp_options(const char *path, const std::string &text, const char *link);

// The pppd options of the links, from the store (pure: settings in, text out).
// options.pppoe; demand only for the plain PPPoE WAN. The caller checked the
// credentials (ppp_credential) and the service names (pppoe_names_ok).
enum class pppoe_mode { wan, dual };
// The stored encryption line (ppp_mppe): pppd's MPPE options only, "mppe"
// with its list of flags; any other word (another option, a line break) is
// refused and the line left out.
bool mppe_line_ok(std::string_view line);
std::string pppoe_options(pppoe_mode mode, const std::string &nic, const std::string &user,
                          const std::string &password, bool demand);
// pppoe_service and pppoe_host_uniq are single pppd words, not comments
// (false, logged).
bool pppoe_names_ok();
// options.pptp for a checked server (valid_server) and local address.
std::string pptp_options(const char *server, const char *local, const std::string &user);
// options.l2tp, and xl2tpd's file for a checked server name and address.
std::string l2tp_options(const std::string &user);
std::string xl2tpd_conf(const char *name, const char *server, const std::string &user);

// A tunnel server as it may go into a pppd pty line, xl2tpd's file or its
// control pipe: a host name or an IPv4 address. False (logged, naming key).
bool valid_server(const char *key, const char *value);

// Writes "c <name>\n" into xl2tpd's control pipe: only into an existing FIFO,
// without waiting for a reader (no reader or no pipe: logged, -1).
int l2tp_control_connect(const char *name);

// /proc/sys/net/ipv4/ip_forward := 1 (a failure is reported, the caller goes on).
void enable_ip_forward();
