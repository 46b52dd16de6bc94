// The query routines as command lines: standard output, standard error and
// exit status of `service <name> main ...`.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lan/net_helpers.h"
#include "platform/netif.h"

using namespace lan_test;

namespace {

// Both streams are compared as whole strings, so a row also fixes whether its output ends in a
// newline.
struct CliCase {
    std::vector<std::string> args;  // after "service"
    std::string out, err;
    int status;
};

// The checks are EXPECTs, so one failing row does not hide the rows after it; the joined arguments
// name the row in the message.
void check_table(const std::vector<CliCase> &cases) {
    for (auto &c : cases) {
        Result r = service(c.args);
        std::string line;
        for (auto &a : c.args) line += a + " ";
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.err, c.err) << line;
        EXPECT_EQ(r.status, c.status) << line;
    }
}

// With too few arguments the command adds one more newline to this text; after "invalid option" it
// prints the text as it stands.
const std::string IPFMT_USAGE =
    "ipfmt <print option> <addr> <netmask>\nipfmt <print option> <addr/cidr>\n\nprint options:\n"
    "        b  : broadcast\n        n  : network\n        c  : cidr\n        N  : netmask\n\n";
const std::string NFMARK_USAGE =
    "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  QOS\n\n\teg: get_nfmark QOS 10\n";

}  // namespace

TEST(Query, Ipfmt) {
    check_table({
        {{"ipfmt", "main", "b", "192.168.1.10", "255.255.255.0"}, "192.168.1.255\n", "", 0},
        {{"ipfmt", "main", "n", "192.168.1.10/24"}, "192.168.1.0\n", "", 0},
        {{"ipfmt", "main", "N", "10.1.2.3/8"}, "255.0.0.0\n", "", 0},
        {{"ipfmt", "main", "c", "10.0.0.1", "255.0.0.0"}, "10.0.0.1/8\n", "", 0},
        {{"ipfmt", "main", "c", "192.168.7.9/20"}, "192.168.7.9/20\n", "", 0},
        {{"ipfmt", "main", "b", "10.1.2.3/0"}, "255.255.255.255\n", "", 0},
        {{"ipfmt", "main", "n", "10.1.2.3"}, "10.1.2.3\n", "", 0},  // a bare address is a /32
        {{"ipfmt", "main", "broadcast", "10.1.2.3/16"}, "10.1.255.255\n", "", 0},  // the first letter counts
        {{"ipfmt", "main", "b", "10.0.0.1/33"}, "", "invalid cidr string\n", 1},
        {{"ipfmt", "main", "b", "10.0.0.1/"}, "", "invalid cidr string\n", 1},
        {{"ipfmt", "main", "b", "10.0.0/8"}, "", "invalid cidr string\n", 1},
        {{"ipfmt", "main", "n", "300.1.1.1", "255.0.0.0"}, "", "invalid address\n", 1},
        {{"ipfmt", "main", "n", "10.0.0.1", "255.x"}, "", "invalid netmask\n", 1},
        {{"ipfmt", "main", "n", "10.0.0.1", "255.0.255.0"}, "", "invalid netmask\n", 1},
        {{"ipfmt", "main", "x", "10.0.0.1/8"}, "", "invalid option\n" + IPFMT_USAGE, 0},
        {{"ipfmt", "main", "b"}, "", IPFMT_USAGE + "\n", 0},
        {{"ipfmt", "main"}, "", IPFMT_USAGE + "\n", 0},
    });
}

// A mark is the number shifted into its service's field, followed by that field's mask: QOS 10 is
// 10 << 4 = 0xa0 in 0xfff0, HOTSPOT 2 is 2 << 20 = 0x200000 in 0xf00000, and FORWARD 1 is 1 << 24.
// HOTSPOT has four bits, so 16 does not fit and yields 0x0. An unknown service prints 0x0/0x0 and
// still exits with 0.
TEST(Query, GetmaskAndNfmark) {
    check_table({
        {{"getmask", "main", "255.255.255.0"}, "24", "", 0},
        {{"getmask", "main", "0.0.0.0"}, "0", "", 0},
        {{"getmask", "main", "255.255.255.255"}, "32", "", 0},
        {{"getmask", "main", "abc"}, "", "invalid netmask\n", 1},
        {{"getmask", "main", "255.0.255.0"}, "", "invalid netmask\n", 1},
        {{"getmask", "main"}, "", "getmask <netmask>\n", 1},
        {{"getmask", "main", "255.0.0.0", "x"}, "", "getmask <netmask>\n", 1},
        {{"get_nfmark", "main", "FORWARD", "1"}, "0x1000000/0x3f000000\n", "", 0},
        {{"get_nfmark", "main", "QOS", "10"}, "0xa0/0xfff0\n", "", 0},
        {{"get_nfmark", "main", "HOTSPOT", "2"}, "0x200000/0xf00000\n", "", 0},
        {{"get_nfmark", "main", "HOTSPOT", "16"}, "0x0/0xf00000\n", "", 0},  // out of its field
        {{"get_nfmark", "main", "OTHER", "3"}, "0x0/0x0\n", "", 0},
        {{"get_nfmark", "main", "QOS"}, "", NFMARK_USAGE, 1},
        {{"get_nfmark", "main"}, "", NFMARK_USAGE, 1},
    });
}

TEST(Query, WanFaceAndAddressWithoutNewline) {
    set_keys({{"wan_proto", "dhcp"}, {"wan_ifname", "ixp1"}, {"wan_ipaddr", "10.0.0.2"}});
    check_table({
        {{"get_wanface", "main"}, "ixp1", "", 0},
        {{"get_wanip", "main"}, "10.0.0.2", "", 0},
    });
    EXPECT_EQ(sh("[ \"$(service get_wanip main)\" = 10.0.0.2 ] && echo same"), "same");
    // Command substitution drops trailing newlines and would hide one; od shows every byte, so a
    // newline would appear here as \n.
    EXPECT_EQ(sh("service get_wanface main | od -An -c | tr -d ' '"), "ixp1");
    set_keys({{"wan_proto", "pppoe"}, {"pppd_pppifname", "ppp0"}});
    check_table({{{"get_wanface", "main"}, "ppp0", "", 0}});
}

// An interface without an address, like the peer veth0p, and a name beyond the kernel's 15
// characters both give empty output and status 0. Of these rows, just the missing argument is an
// error.
TEST(Query, Getipmask) {
    veth("veth0");
    ASSERT_EQ(ifconfig("veth0", IFUP, "10.1.2.3", "255.255.255.0"), 0);
    check_table({
        {{"getipmask", "main", "veth0"}, "10.1.2.3/24", "", 0},
        {{"getipmask", "main", "veth0p"}, "", "", 0},
        {{"getipmask", "main", "averyveryverylongifname"}, "", "", 0},
        {{"getipmask", "main"}, "", "getipmask <ifname>\n", 1},
    });
}

// GPIO lines through a fixture of the kernel's GPIO class.
class Gpio : public ::testing::Test {
protected:
    void SetUp() override {
        // The tmpfs covers the real /sys/class, so the command reads and writes plain files that
        // the test can inspect. No kernel driver answers a write to export here, so the gpio5
        // files are laid out in advance.
        ASSERT_EQ(mount("gpio-fixture", "/sys/class", "tmpfs", 0, "mode=0755"), 0);
        put("/sys/class/gpio/export", "");
        put("/sys/class/gpio/gpio5/value", "0\n");
        put("/sys/class/gpio/gpio5/direction", "in\n");
    }
    // Replaces the value at once, so a reader sees the old or the new one.
    static void level(int v) {
        // The new value is written beside the old one because rename is atomic within one file
        // system. Writing value in place could let poll read an empty file.
        put("/sys/class/gpio/gpio5/.value", std::to_string(v) + "\n");
        ASSERT_EQ(rename("/sys/class/gpio/gpio5/.value", "/sys/class/gpio/gpio5/value"), 0);
    }
};

TEST_F(Gpio, EnableDisableOther) {
    check_table({
        {{"gpio", "main", "enable", "5"}, "", "", 0},
    });
    // Writing "high" or "low" to direction makes the line an output and sets its level in one
    // step.
    EXPECT_EQ(slurp("/sys/class/gpio/gpio5/direction"), "high");
    check_table({{{"gpio", "main", "disable", "5"}, "", "", 0}});
    EXPECT_EQ(slurp("/sys/class/gpio/gpio5/direction"), "low");
    check_table({
        {{"gpio", "main", "frob", "5"}, "", "", 0},
        {{"gpio", "main", "init", "5"}, "", "", 0},
        {{"gpio", "main", "enable"}, "", "gpio <poll | enable | disable> <pin>\n", 1},
        {{"gpio", "main"}, "", "gpio <poll | enable | disable> <pin>\n", 1},
    });
    // The unknown words frob and init exit with 0 and leave the line as disable set it.
    EXPECT_EQ(slurp("/sys/class/gpio/gpio5/direction"), "low");
}

TEST_F(Gpio, PollPrintsChangesAndSleeps) {
    rusage before{}, after{};
    // RUSAGE_CHILDREN sums the children already waited for, so the earlier reading is subtracted
    // to leave out commands run before this point.
    getrusage(RUSAGE_CHILDREN, &before);
    // The changes come about 300 and 600 ms after the start, well inside the one second that
    // timeout allows.
    std::thread toggler([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        level(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        level(0);
    });
    Result r = run({"timeout", "1", "/sbin/service", "gpio", "main", "poll", "5"});
    toggler.join();
    getrusage(RUSAGE_CHILDREN, &after);
    // The first line is the value found at the start; the other two are the changes to 1 and back
    // to 0.
    EXPECT_EQ(r.out, "00\n01\n00\n");
    EXPECT_EQ(r.status, 124);  // ended by timeout: poll never returns
    // The microsecond difference may be negative and still adds up: from 1.9 s to 2.1 s is 1 +
    // (100000 - 900000) / 1e6 = 0.2.
    double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                 ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) / 1e6;
    // A loop that reads without sleeping would use close to a full second of processor time.
    EXPECT_LT(cpu, 0.5);
}
