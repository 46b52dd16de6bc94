// The upstream DNS servers, the resolver files, host-name checks and the
// resolution of tunnel server names.

#include <sys/stat.h>
#include <unistd.h>

#include "lab/lab.h"
#include "platform/dns.h"
#include "wan/wan_helpers.h"
#include "wan/wan_routines.h"

using namespace wan_test;
using testing_support::mode_of;
using testing_support::put;

namespace {

using list = std::vector<std::string>;

TEST(DnsList, ComesFromTheStaticListThenTheLearnedOnes) {
    set_keys({"wan_dns=192.0.2.9", "wan_get_dns=192.0.2.53 192.0.2.9 bogus 0.0.0.0 2001:db8::53",
              "ipv6_enable=0", "ipv6_get_dns=2001:db8::1"});
    EXPECT_EQ(get_dns_list(DNS_LIST_IPV4), (list{"192.0.2.9", "192.0.2.53"}));
    // The IPv6 server in wan_get_dns counts even with ipv6_enable=0; only ipv6_get_dns waits for
    // the switch.
    EXPECT_EQ(get_dns_list(DNS_LIST_ALL), (list{"192.0.2.9", "192.0.2.53", "2001:db8::53"}));
    EXPECT_EQ(get_dns_list(DNS_LIST_IPV6), (list{"2001:db8::53"}));
    EXPECT_TRUE(log_has("ignoring \"bogus\" in wan_get_dns"));

    nvram_set("ipv6_enable", "1");
    EXPECT_EQ(get_dns_list(DNS_LIST_IPV6), (list{"2001:db8::53", "2001:db8::1"}));
}

TEST(DnsList, TheUnspecifiedAddressIsNoServerInAnySpelling) {
    set_keys({"ipv6_enable=1", "wan_dns=0.0.0.0 192.0.2.9", "ipv6_dns=",
              "wan_get_dns=:: 0::0 0:0:0:0:0:0:0:0 ::0.0.0.0 ::ffff:0.0.0.0 ::FFFF:0:0 ::ffff:192.0.2.1 2001:db8::53"});
    EXPECT_EQ(get_dns_list(DNS_LIST_ALL), (list{"192.0.2.9", "::ffff:192.0.2.1", "2001:db8::53"}));
    ASSERT_EQ(dns_to_resolv(), 0);
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "nameserver 192.0.2.9\nnameserver ::ffff:192.0.2.1\nnameserver 2001:db8::53\n");
}

TEST(DnsList, IsEmptyWithoutServers) {
    set_keys({"wan_dns=", "wan_get_dns="});
    EXPECT_TRUE(get_dns_list(DNS_LIST_ALL).empty());
}

struct resolv_case {
    std::vector<std::string> keys;
    const char *conf, *dnsmasq;
};
// GoogleTest finds this overload by the argument's type and prints the keys of a failing case
// instead of its raw bytes.
void PrintTo(const resolv_case &c, std::ostream *os) {
    for (const std::string &k : c.keys) *os << k << " ";
}

class ResolverFiles : public ::testing::TestWithParam<resolv_case> {};

TEST_P(ResolverFiles, AreWrittenWhole) {
    set_keys(GetParam().keys);
    ASSERT_EQ(dns_to_resolv(), 0);
    // Comparing whole files, not searching them, also catches a stray or repeated line.
    EXPECT_EQ(slurp(RESOLV_CONF), GetParam().conf);
    EXPECT_EQ(slurp(RESOLV_DNSMASQ), GetParam().dnsmasq);
    EXPECT_EQ(mode_of(RESOLV_CONF), 0644u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolverFiles,
    ::testing::Values(
        resolv_case{{"wan_get_dns=192.0.2.53 192.0.2.54", "wan_get_domain=isp.test", "dnsmasq_enable=1"},
                    "search isp.test\nnameserver 127.0.0.1\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n",
                    "nameserver 192.0.2.53\nnameserver 192.0.2.54\n"},
        resolv_case{{"wan_get_dns=192.0.2.53", "wan_domain=home.test", "wan_get_domain=isp.test", "dnsmasq_enable=0"},
                    "search home.test\nnameserver 192.0.2.53\n", "nameserver 192.0.2.53\n"},
        resolv_case{{"wan_get_dns=", "dnsmasq_enable=1"}, "nameserver 127.0.0.1\n", ""},
        // A domain that is no domain name is left out.
        resolv_case{{"wan_get_dns=192.0.2.53", "wan_get_domain=isp.test\nnameserver 6.6.6.6", "dnsmasq_enable=0"},
                    "nameserver 192.0.2.53\n", "nameserver 192.0.2.53\n"},
        resolv_case{{"wan_dns=192.0.2.9", "wan_get_dns=192.0.2.53\nnameserver 6.6.6.6", "dnsmasq_enable=0"},
                    "nameserver 192.0.2.9\n", "nameserver 192.0.2.9\n"}));

TEST(ResolverFile, ALinkPlantedInTmpIsReplacedNotFollowed) {
    put("/tmp/target", "keep\n");
    ASSERT_EQ(symlink("/tmp/target", RESOLV_CONF), 0);
    set_keys({"wan_get_dns=192.0.2.53", "dnsmasq_enable=0"});
    ASSERT_EQ(dns_to_resolv(), 0);
    EXPECT_EQ(slurp("/tmp/target"), "keep\n");
    struct stat st;
    // lstat looks at the name itself. stat would follow a surviving link to /tmp/target and report
    // a regular file either way.
    ASSERT_EQ(lstat(RESOLV_CONF, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(HostName, Syntax) {
    // A single label, a trailing dot and labels of digits alone are all accepted.
    for (const char *good : {"isp.test", "a", "gw-1.home.example.", "xn--bcher-kva.example", "1.2"})
        EXPECT_TRUE(valid_hostname(good)) << good;
    // DNS allows 63 characters in a label, so 64 is the shortest that must fail.
    std::string long_label(64, 'a');
    for (std::string bad : {std::string(""), std::string("."), std::string("-a.test"), std::string("a-.test"),
                            std::string("a..test"), std::string("a b"), std::string("a\nb"), std::string("a;b"),
                            std::string("$(x)"), std::string("a_b"), long_label + ".test"})
        EXPECT_FALSE(valid_hostname(bad)) << bad;
}

TEST(AddressList, Syntax) {
    EXPECT_TRUE(valid_address_list("192.0.2.1", false));
    EXPECT_TRUE(valid_address_list("192.0.2.1 192.0.2.2", false));
    EXPECT_TRUE(valid_address_list("192.0.2.1 2001:db8::1", true));
    EXPECT_FALSE(valid_address_list("192.0.2.1 2001:db8::1", false));
    // IPv6 is allowed here, so no entry fails merely for its family. "192.0.2" matters because
    // inet_aton would take it as a short form; an empty list is refused as well.
    for (const char *bad : {"", " ", "192.0.2.1\n192.0.2.2", "192.0.2.1;x", "192.0.2", "192.0.2.256", "a.b.c.d"})
        EXPECT_FALSE(valid_address_list(bad, true)) << bad;
}

TEST(ServerName, ResolvesFromHostsAndDns) {
    ASSERT_EQ(shell("echo '198.51.100.7 vpn.isp.test' >> /etc/hosts").status, 0);
    EXPECT_EQ(getIPFromName("vpn.isp.test"), "198.51.100.7");
    EXPECT_EQ(getIPFromName("198.51.100.9"), "198.51.100.9");
    EXPECT_EQ(getIPFromName("bad name;x"), "0.0.0.0");
    EXPECT_EQ(getIPFromName(""), "0.0.0.0");

    // A real DNS server on the loopback, named by the router's resolver file.
    ASSERT_EQ(shell("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --user=root --listen-address=127.0.0.1 "
                    "--bind-interfaces --host-record=l2tp.isp.test,203.0.113.5 --pid-file=/run/dns.pid < /dev/null > /dev/null 2>&1")
                  .status,
              0);
    put(RESOLV_CONF, "nameserver 127.0.0.1\n");
    // dnsmasq may not answer at once, so the lookup is repeated until it succeeds or the wait runs
    // out.
    EXPECT_TRUE(lab::wait_for([] { return getIPFromName("l2tp.isp.test") == "203.0.113.5"; }, 5));
    // dnsmasq was started with --no-resolv and --no-hosts and knows just the one record, so this
    // name has nowhere to resolve.
    EXPECT_EQ(getIPFromName("nowhere.isp.test"), "0.0.0.0");
    shell("kill $(cat /run/dns.pid)");
}

}  // namespace
