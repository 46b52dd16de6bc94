// The 6in4 tunnel as Debian's kernel builds it (sit): the router's end
// from the store, a far end in a namespace of its own across an IPv4
// link, and a ping over the tunnel; the stop takes it away.
#include <string>

#include "vm/vmtest.h"
#include "wan/wan_routines.h"

using testing_support::run;
using namespace vmtest;

namespace {

class VmTunnel : public VmCase {};

TEST_F(VmTunnel, SixInFourCarriesIpv6ToTheFarEnd) {
    must({"modprobe", "sit"});
    must({"ip", "netns", "add", "far"});
    must({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "wp", "netns", "far"});
    must({"ip", "addr", "add", "192.0.2.10/24", "dev", "eth1"});
    must({"ip", "link", "set", "eth1", "up"});
    must({"ip", "link", "add", "br0", "type", "bridge"});
    must({"ip", "link", "set", "br0", "up"});
    must({"ip", "-n", "far", "addr", "add", "192.0.2.1/24", "dev", "wp"});
    must({"ip", "-n", "far", "link", "set", "wp", "up"});
    must({"ip", "-n", "far", "tunnel", "add", "t6", "mode", "sit", "local", "192.0.2.1", "remote", "192.0.2.10", "ttl", "64"});
    must({"ip", "-n", "far", "link", "set", "t6", "up"});
    must({"ip", "-n", "far", "addr", "add", "2001:db8:f::1/64", "dev", "t6", "nodad"});
    store({{"wan_proto", "static"}, {"wan_ifname", "eth1"}, {"wan_iface", "eth1"}, {"wan_ipaddr", "192.0.2.10"},
           {"ipv6_enable", "1"}, {"ipv6_typ", "ipv6in4"}, {"ipv6_tun_end_ipv4", "192.0.2.1"},
           {"ipv6_tun_client_addr", "2001:db8:f::2"}, {"ipv6_tun_client_addr_pref", "64"}, {"ipv6_prefix", "2001:db8:2::"},
           {"ipv6_pf_len", "64"}, {"lan_ifname", "br0"}, {"wan_mtu", "1500"}});

    start_ipv6_tunnel("eth1");
    auto link = ip_link("ip6tun");
    ASSERT_FALSE(link.is_null());
    EXPECT_EQ(link["linkinfo"]["info_kind"].str(), "sit");
    EXPECT_EQ(link["mtu"].str(), "1480");
    EXPECT_EQ(link["linkinfo"]["info_data"]["local"].str(), "192.0.2.10");
    EXPECT_EQ(link["linkinfo"]["info_data"]["remote"].str(), "192.0.2.1");
    EXPECT_EQ(link["linkinfo"]["info_data"]["ttl"].str(), "64");
    EXPECT_NE(run({"ip", "-6", "addr", "show", "dev", "br0"}).out.find("2001:db8:2::1/64"), std::string::npos);
    EXPECT_NE(run({"ip", "-6", "route", "show", "2000::/3"}).out.find("dev ip6tun"), std::string::npos);
    auto ping = run({"busybox", "ping", "-6", "-c", "2", "-W", "3", "2001:db8:f::1"});
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;

    // A second start replaces the tunnel; the stop removes it.
    start_ipv6_tunnel("eth1");
    EXPECT_FALSE(ip_link("ip6tun").is_null());
    stop_ipv6_tunnel("eth1");
    EXPECT_TRUE(ip_link("ip6tun").is_null());
}

}  // namespace
