#pragma once
// OpenVPN client (tun1/tap1, /tmp/openvpncl) and server (tun2/tap2,
// /tmp/openvpn): their files, made from the store, and the routines both
// share.
//
// The generators read the store and return text; the start routines write
// the files and run the programs. Every stored value that goes into a
// configuration or a script passes a check of what its field holds (a word,
// an address, a number, PEM text); a value that fails is left out with a log
// line naming the key, so it can never become a second option or a shell
// command. The owner's free text (openvpncl_config, openvpn_config) is theirs
// by design and is written as given.

#include <string>
#include <string_view>
#include <vector>

// Options of the firmware's openvpn that the installed openvpn does not
// have: a configuration line whose first word is listed here is dropped
// before the file is written (with a log line), so the daemon still starts.
extern const char *const openvpn_unsupported_options[];

// The openvpn configuration without the lines of unsupported options.
std::string openvpn_strip_unsupported(std::string_view conf);

// True for PEM text: a "-----BEGIN " line and a matching "-----END ".
bool openvpn_pem_ok(std::string_view text);

// A single word of an openvpn configuration line: printable, no blank, no
// quote, backslash or comment sign.
bool openvpn_word_ok(std::string_view value);

// The value of key when it is a single word; "" otherwise, with a log line
// naming the key when it was set.
std::string openvpn_word(const char *key);

// Writes the key file when key holds PEM text (or, pem false, any text):
// mode 0600. An unset or empty key removes a stale file; a key that is not
// PEM is logged and its file removed.
void openvpn_write_key(const char *key, const char *path, bool pem = true);

// "<prefix>_dc1:<prefix>_dc2:<prefix>_dc3", empty values left out (the
// 128-byte cut of the firmware kept).
std::string openvpn_data_ciphers(const char *prefix);
// The compression line for the value of key ("" for "off" or empty).
std::string openvpn_compress_line(const char *key);
// "management 127.0.0.1 <port> <dir>/mgmt.pw\n", after writing a fresh
// random password to that file (0600); "" (and a log line) when no password
// could be made: the management interface stays off.
std::string openvpn_management_line(const char *dir, int port);

// Loads cryptodev and runs "<program> --config /tmp/<dir>/openvpn.conf
// --daemon [--engine devcrypto]", logs the result under "openvpn".
int run_openvpn(const char *program, const char *dir);
// The lock files that keep the firewall scripts' runs one at a time.
constexpr const char *OPENVPNCL_FW_LOCK = "/tmp/openvpncl/fw.lock";
constexpr const char *OPENVPNSRV_FW_LOCK = "/tmp/openvpn/fw.lock";
// The route script's line that runs a firewall script under its lock
// (without the lock where the system has no flock command).
std::string openvpn_fw_script_line(const char *script, const char *lock);
// Runs a firewall script under its lock (a rebuild's run).
void openvpn_run_fw_script(const char *script, const char *lock);
// Empties routing table 10 and removes its rules.
void flush_vpn_policy_table(void);

// ---- Client -------------------------------------------------------------------

// One line of the policy list, checked. ok: usable; rule: the words for
// "ip rule add" ("from " added before an address); shell_safe: the line may
// go to policy_ips (the scripts read it as words).
struct openvpn_policy_line {
    bool ok = false;
    std::vector<std::string> rule;
    std::string line;  // as written to policy_ips
};
openvpn_policy_line openvpn_parse_policy_line(std::string_view line);
// The lines of openvpncl_route that pass the check, as policy_ips holds them.
std::string openvpncl_policy_ips(void);

std::string openvpncl_conf(const std::string &dev);
std::string openvpncl_route_up(const std::string &dev, const std::string &fwd_match);
std::string openvpncl_route_down(const std::string &dev, const std::string &fwd_match);

// ---- Server -------------------------------------------------------------------

// The routed-mode networks checked: openvpn_net/openvpn_tunmask as
// "a.b.c.d/m.m.m.m" and openvpn_v6netmask (when used). false (with a log
// line) when a value that is used is not an address.
bool openvpn_server_nets_ok(void);
std::string openvpn_server_conf(bool jffs);
std::string openvpn_server_auth(void);  // openvpn-auth: "name password\n" lines
std::string openvpn_server_route_up(void);
std::string openvpn_server_route_down(void);
extern const char *const openvpn_quickauth_script;
