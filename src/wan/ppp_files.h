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

// A tunnel server as it may go into a pppd pty line, xl2tpd's file or its
// control pipe: a host name or an IPv4 address. False (logged, naming key).
bool valid_server(const char *key, const char *value);

// Writes "c <name>\n" into xl2tpd's control pipe: only into an existing FIFO,
// without waiting for a reader (no reader or no pipe: logged, -1).
int l2tp_control_connect(const char *name);

// /proc/sys/net/ipv4/ip_forward := 1 (a failure is reported, the caller goes on).
void enable_ip_forward();
