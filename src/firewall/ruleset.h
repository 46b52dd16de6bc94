#pragma once
// The IPv4 ruleset builder's shared frame: the restore-file writers, the
// run-wide targets, the run inputs, the checks every stored value passes
// before it reaches a rule, the firewall lock and the loader.
//
// How a build works. The rule builders (this file's users: the filter
// chains, port forwarding, access restrictions, QoS marks) only read: the
// store and the run inputs go in, text comes out. Every line goes through the
// writers below into the text of the current build (memory, not a file).
// What a rule needs besides its text (a module, a kernel setting, a bridge
// address, a store default) is recorded as an action of the build and done
// by start_firewall before the load, in one place. Rules whose values fail
// their check are left out and recorded as notes, which start_firewall logs.
//
// Programs. iptables, iptables-restore, iptables-save and ip6tables are run
// by these plain names, like the scripts the router generates for its
// daemons, so that every caller reaches the same netfilter backend: the one
// the system's alternatives select (Debian: iptables-nft by default,
// iptables-legacy when selected; this kernel takes both).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char *IPTABLES = "iptables";
inline constexpr const char *IPTABLES_RESTORE = "iptables-restore";
inline constexpr const char *IP6TABLES = "ip6tables";

// The restore file of the last build and the firewall lock.
inline constexpr const char *RULESET_PATH = "/tmp/.ipt";
inline constexpr const char *FW_LOCK_PATH = "/tmp/.fw_lock";
// Present while a ruleset this router built is in force: written after each
// load, removed by the real stop (stop_firewall) before it flushes.
inline constexpr const char *RULESET_IN_FORCE = "/tmp/.ipt.inforce";
// The minimal closed ruleset, loaded when a new ruleset is refused and none
// of ours is in force.
inline constexpr const char *MINIMAL_RULESET_PATH = "/tmp/.ipt.minimal";

// ---- Run-wide targets -------------------------------------------------------
// Set once per build from the logging settings (fw_set_targets): "DROP" or
// "logdrop", "ACCEPT" or "logaccept", "REJECT --reject-with tcp-reset" or
// "logreject".
extern char target_drop[15];
extern char target_accept[15];
extern char target_reject[64];
// The port of the router's own web interface on the LAN.
extern int web_lanport;
// The log level of the build: log_level when log_enable is 1, else 0.
int fw_log_level(void);
void fw_set_targets(void);

// ---- Extensions the kernel may lack -----------------------------------------
// The one list of netfilter extensions a rule builder leaves out, with a
// note, when the running kernel does not offer them (the firmware's kernel
// has them as patches; a stock kernel does not). Every other extension is
// expected; a rule using one that is missing makes the check of the file
// fail, and the rules in force stay.
struct fw_extension {
    const char *name;    // as it appears after -j or -m
    bool target;         // a target (-j) rather than a match (-m)
    const char *module;  // the module that provides it
};
inline constexpr fw_extension fw_optional_extensions[] = {
    {"TRIGGER", true, "ipt_TRIGGER"},  // port triggers
    {"webstr", false, "ipt_webstr"},   // web content filter
    {"layer7", false, "xt_layer7"},    // application filter of the restrictions
    {"ipp2p", false, "xt_ipp2p"},      // peer-to-peer filter of the restrictions
};
// True when the kernel lists the extension (/proc/net/ip_tables_matches or
// ip_tables_targets), or when the build was told to assume every extension
// (fw_run::all_extensions).
bool fw_extension_available(const char *name);

// ---- Run inputs ---------------------------------------------------------------
// Computed once at the start of a build (fw_run_inputs) and handed to the
// builders. Names and addresses here have passed their checks: an unusable
// stored value leaves the field empty (and a note).
struct fw_run {
    std::string iflist;        // the router's interfaces, space-separated (checked names only)
    std::string lan_if;        // lan_ifname
    std::string wan_if;        // the WAN face
    std::string wan_addr;      // the WAN address (dotted quad) or ""
    bool wan_active = false;   // wanactive(wan_addr)
    bool gateway = false;      // has_gateway()
    std::string lan_prefix;    // "a.b.c." of lan_ipaddr, or "" when that is no address
    bool dmz = false;          // DMZ active
    bool remote_web = false;
    bool remote_ssh = false;
    bool remote_telnet = false;
    int webfilter = 0;         // web content flags: 1 java, 2 activex, 4 cookie, 8 proxy
    bool all_extensions = false;  // assume every optional extension (text tests)
    std::vector<std::string> notes;  // values of the inputs that failed their checks
};
fw_run fw_run_inputs(void);

// ---- Writers ------------------------------------------------------------------
// Each appends one line (prefix, a space, the formatted text, a newline) to
// the text of the current build. A line whose formatted arguments carry a
// newline or another control character is refused: it is left out with a
// note, so a stored value can never add lines to the file.
void ruleset_write(const char *prefix, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ruleset_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ruleset_prerouting(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ruleset_postrouting(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ruleset_insert_postrouting(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ruleset_forward(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ruleset_input(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ruleset_upnp(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ruleset_append(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Complete lines collected elsewhere ("-A FORWARD ...\n" each), appended as
// they are; a block with a control character other than the line ends is
// refused whole, with a note.
void ruleset_block(std::string_view lines);

// ---- Notes and actions of the current build -------------------------------------
// A note: why a rule was left out ("<key>: ... (value)"), logged under the
// tag "firewall" by start_firewall.
void fw_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Actions done by start_firewall before the load, in the order recorded.
// `what` describes it (for the log at debug level and for tests).
void fw_action(std::string what, std::function<void()> run);
void fw_action_modules(const char *modules);                   // insmod list
void fw_action_sysnet(std::string path, std::string value);    // writeprocsysnet
void fw_action_default(std::string key, std::string value);    // store a default when the key is absent
void fw_action_command(std::vector<std::string> argv, bool silent);  // a program, from an argument vector

// The result of a build: the restore file's text and what goes with it.
struct fw_action_entry {
    std::string what;
    std::function<void()> run;
};
struct fw_build {
    std::string text;
    std::vector<std::string> notes;
    std::vector<fw_action_entry> actions;
};
// Writes the whole ruleset (mangle, nat, filter) for the run inputs. Reads
// the store; changes nothing.
fw_build generate_ruleset(const fw_run &run);
// What the writers called by body write for the run, as a build of its own
// (the frame generate_ruleset uses; also how a rule block is tested alone).
fw_build fw_capture(const fw_run &run, const std::function<void()> &body);

// ---- Checks of stored values ----------------------------------------------------
// Interface names: 1 to 15 of [A-Za-z0-9._@-], optionally ending in "+"
// (iptables' wildcard).
bool fw_valid_ifname(std::string_view name);
bool fw_valid_ipv4(std::string_view addr);     // dotted quad
bool fw_valid_netmask(std::string_view mask);  // dotted quad, contiguous
// A port 1..65535 written in decimal digits only; the number, or 0.
unsigned fw_port(std::string_view text);
// The value of key when it passes the check, else null with a note naming
// the key (an absent or empty key too, unless quiet_when_empty).
const char *fw_key_ifname(const char *key, bool quiet_when_empty = false);
const char *fw_key_ipv4(const char *key, bool quiet_when_empty = false);
const char *fw_key_netmask(const char *key, bool quiet_when_empty = false);
unsigned fw_key_port(const char *key, bool quiet_when_empty = false);
// A stored text, quoted for a log line (control characters escaped, cut).
std::string fw_quote(std::string_view value);

// ---- Interfaces -------------------------------------------------------------------
// True when <name>_bridged is "0" or the interface is itself a bridge.
bool is_separate_network(const char *name);
// The words of the interface list that are neither the WAN face (asked
// afresh) nor lan_ifname, nor the WAN port wan_ifname.
std::vector<std::string> fw_other_interfaces(const fw_run &run);

// ---- Lock ---------------------------------------------------------------------------
// The firewall lock serialises the builds, the firewall stop and the
// schedule switch across processes: flock(2) on FW_LOCK_PATH (opened without
// following links), so a holder that dies releases it at once. A waiter
// tries every 50 ms; after 10 s it logs that it is still waiting, and after
// 60 s it goes on without the lock (a holder stuck that long is broken).
// Released by firewall_unlock, which removes the file while still holding it.
struct fw_lock_handle {
    int fd = -1;
};
fw_lock_handle firewall_lock(void);
void firewall_unlock(fw_lock_handle &lock);

// ---- Loading ------------------------------------------------------------------------
// Writes text to RULESET_PATH and loads it without ever leaving a part of it
// in force. The last file that loaded is kept (/tmp/.ipt.loaded): the new
// one is loaded at once, and when the kernel refuses it (the tables before
// the refused one may have been committed) the kept one is loaded again.
// Without a kept file, the new one is first loaded into a new, empty network
// namespace of its own (the kernel's verdict on every table, with no effect
// on the rules in force; where the kernel has no network namespaces,
// iptables-restore --test), and only a file that passes is loaded for real.
// On failure the rules in force stay, and the refused line is logged. 0, or -1.
// When iptables-restore cannot be run at all (missing, not executable), that
// is what the log says, not a refusal.
int load_ruleset(const std::string &text);
// True while RULESET_IN_FORCE says a ruleset of ours is in force (a regular
// file of this user that nobody else may write).
bool ruleset_in_force(void);
// The ruleset that keeps the router closed when nothing else can be loaded:
// the filter table only, INPUT and FORWARD dropped by policy; allowed are
// loopback, established and related traffic, DHCP replies on the WAN side
// (so the WAN can still get its address), the LAN to the router and within
// the LAN. Everything from the WAN side to the router or the LAN is dropped.
std::string minimal_ruleset(const fw_run &run);
// Loads it (one restore); 0, or -1 with a log line.
int load_minimal_ruleset(const fw_run &run);
// One restore program (iptables-restore, ip6tables-restore) on path, its
// messages collected; scratch: into a new, empty network namespace. Its
// exit status (127: it could not be run).
int fw_restore(const char *program, const char *path, bool scratch, std::string &messages);

// ---- Operations of the build used by the other firewall files ---------------------------
void nat_postrouting_rules(const fw_run &run);
void notrack_rules(void);
// The mangle table alone, as generate_ruleset writes it (QoS loads it by
// itself when started outside a firewall build).
fw_build generate_mangle_table(const fw_run &run);
// Writes and runs /tmp/.rc_firewall, as the firewall build's user step does.
void fw_run_user_rules(void);
