#pragma once
// The router's small QoS library: the queueing tree, the netfilter mark
// layout and the per-client classes that start_qos and the rule generator
// rely on.
//
// Decisions of this library, in one place:
//
// Marks. QoS owns bits 4-15 of the 32-bit netfilter mark: a level (a class
// number: 10, 20, 30, 40, 100, or a client's base + 1 / base + 3) is stored as
// level << 4 under the mask 0xfff0, so levels 0..4095 fit and the rest of the
// mark (the WAN priority bit 0x100000, the hotspot field 20-23, the
// forwarding field 24-29) is left alone. Level 0 is "not classified yet".
// Texts are "0x<value>/0xfff0" for netfilter and "0x<value>" / "0xfff0" for
// a tc u32 match on the mark.
//
// The tree. Root handle 1:, root discipline htb or hfsc, with "default 30"
// (what no filter claims is standard traffic). Under it 1:1 carries the line
// rate (uplink on the WAN device and on imq1, downlink on imq0),
// and five classes share it, each allowed up to the whole line:
//   1:100 maximum   50 %  (the packet classes ACK/ICMP, the express ports)
//   1:10  premium   25 %
//   1:20  express   15 %
//   1:30  standard   7 %  (the default class)
//   1:40  bulk       3 %
// htb priorities follow that order (1:100 first); hfsc gives 1:100 a
// real-time curve at its share and the others link-sharing curves. Every
// leaf class gets the chosen leaf discipline: sfq (perturb 10), fq_codel,
// codel or pie; "" or "none" leaves the kernel's default leaf. A name outside
// that list is refused with a log line naming svqos_aqd and sfq is used.
//
// Download side. The firmware queues incoming traffic on IMQ devices, which
// mainline Linux does not have. This router uses IFB devices named imq0 and
// imq1 instead: imq0 gets everything arriving on the WAN device through an
// ingress redirect (tc mirred), imq1 what arrives on the LAN bridge. The
// redirect first restores the connection's mark (tc connmark), because
// ingress runs before netfilter: the mark the mangle rules saved on the
// connection classifies its download packets. The mangle table therefore
// carries no IMQ targets.
//
// Clients. add_client_classes(base, up, down, lan, level) makes 1:<base> with
// the client's rate as rate and ceiling (0: the line rate) on each shaped
// device (up on the WAN device, down on imq0, lan on imq1), and two leaves:
// 1:<base+1> for the client's prioritised services and 1:<base+3> for the rest
// of its traffic, each with a filter on its mark. level is kept for the
// entry's service filter (the classes do not use it).
//
// Processes. The whole tree, its filters and the redirects are one generated
// file run by one `tc -batch`; teardown is one `tc -batch -force`. The batch
// file is data built from checked tokens: a token with a space, a quote, a
// '#', a backslash or a control character is refused (the line is not
// written, the build fails), so no stored value can add a command.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// ---- Marks ------------------------------------------------------------------
inline constexpr unsigned QOS_MARK_SHIFT = 4;
inline constexpr unsigned QOS_MARK_MASK = 0xfff0;
inline constexpr int QOS_MAX_LEVEL = 4095;

// "0x<level<<4>/0xfff0"; level 0 is the unclassified mark.
char *qos_nfmark(char *buf, std::size_t size, int level);
// The u32 match of a class: which 1 gives the value, 2 the mask.
char *get_tcfmark(char *buf, int cls, int which);
// The mark of a router service ("QOS", "HOTSPOT", "FORWARD") at a level;
// an unknown service gets "0x0/0x0".
char *get_NFServiceMark(char *buf, std::size_t size, const char *service, int level);

// The MTU shaped for: wan_mtu when it is 576..9000, else 1500.
int get_mtu_val(void);

// Leaf disciplines the library knows ("" and "none" too).
bool qos_known_leaf(std::string_view aqd);

// ---- The tc batch of one start ------------------------------------------------
// init_qos starts a new batch with the tree; the class filters, the
// acknowledgement filter and the client classes are appended; qos_commit
// writes the file and runs it. A refused token spoils the batch: qos_commit
// then fails without running anything.
void tc_line(const std::vector<std::string> &tokens);
bool tc_batch_ok(void);
const std::string &tc_batch_text(void);

// Builds the tree on the WAN device (unless "xx" or ""), imq0 and imq1 (unless
// null or ""). root: "htb" or "hfsc". Rates in kbit/s. 0, or -1 when an
// argument is refused (then nothing is batched).
int init_qos(const char *root, int uplink, int downlink, const char *wandev, int mtu, const char *imq0,
             const char *aqd, const char *imq1);
// Removes what init_qos built: the root and ingress disciplines of the WAN
// device, the imq IFB devices, the root disciplines of roots and the ingress
// disciplines of ingresses (one `tc -batch -force`; devices that do not
// exist are left out).
int deinit_qos(const char *wandev, const char *imq0, const char *imq1, const std::vector<std::string> &roots = {},
               const std::vector<std::string> &ingresses = {});
// The class filters of the five classes on dev (IPv4, and IPv6 when asked).
void qos_class_filters(const char *dev, bool ipv6);
// Everything arriving on dev is queued on the IFB device ifb, its
// connection's mark restored first.
void qos_ingress_redirect(const char *dev, const char *ifb);
// Small TCP acknowledgements to 1:100 on the device.
void init_ackprio(const char *dev);
// The classes of one client or device (see above).
void add_client_classes(int base, int up, int down, int lan, int level);
// Writes the batch to QOS_BATCH_PATH and runs `tc -batch` on it: 0, or -1
// with a log line (the caller then tears down).
int qos_commit(void);
inline constexpr const char *QOS_BATCH_PATH = "/tmp/qos.tc";
inline constexpr const char *QOS_TEARDOWN_PATH = "/tmp/qos.down.tc";

// The IFB device name exists (made now or before): 0, or -1.
int qos_make_ifb(const char *name);

// ---- Service filters ------------------------------------------------------------
// Mangle rules (written through the ruleset writers) that send a client's or a
// device's traffic of one service to the client's priority leaf (base + 1).
// proto: the protocol word of svqos_svcs; ports: "N" or "N:M".
void add_client_mac_srvfilter(const char *name, const char *proto, const char *ports, int level, int base,
                              const char *mac);
void add_client_ip_srvfilter(const char *name, const char *proto, const char *ports, int level, int base,
                             const char *addr);
void add_client_dev_srvfilter(const char *name, const char *proto, const char *ports, int level, int base,
                              const char *chain);

// The known service filters: name, ports, protocol index (1 tcp, 2 udp,
// 3 both, 4 l7, 5 dpi, 6 p2p, 7 risk). Ended by an entry without a name.
struct qos_filter {
    const char *name;
    int portfrom;
    int portto;
    int proto;
};
qos_filter *get_filters_list(void);
void free_filters(qos_filter *list);
