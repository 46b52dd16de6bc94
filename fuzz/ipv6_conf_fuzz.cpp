// The IPv6 daemons' files from any store: radvd's, the DHCPv6 client's and
// (for a LAN interface name the start accepts) the DHCPv6 server's; every
// line one statement, no value of the store can add one or break the
// quoting. dhcp6s_hosts, the administrator's own host blocks appended as
// they stand, is left out of the store. In the replay, radvd --configtest
// takes its file.
#include "fuzz.h"
#include "platform/dns.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "wan/ipv6_daemons.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::load_store(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
    nvram_safe_unset("dhcp6s_hosts");
    std::string radvd = radvd_config("eth1", get_dns_list(DNS_LIST_IPV6));
    fuzz::check_block_lines(radvd);
    fuzz::check_block_lines(dhcp6c_config("eth1"));
    if (valid_ifname(nvram_safe_get("lan_ifname"))) fuzz::check_block_lines(dhcp6s_config("2001:db8:0:1::1"));
    if (fuzz::slow_checks() && !radvd.empty())
        fuzz::must_accept("/tmp/.fuzz-radvd.conf", radvd, {"radvd", "--configtest", "-C"});
    return 0;
}
