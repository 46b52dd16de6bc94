// The DHCP client's events (service dhcpc main <event>, the lease in the
// environment): bound, renew, deconfig, update, the event table, bad lease
// values, the busy wait, lease routes and the tunnel over a lease.

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "lab/lab.h"
#include "wan/wan.h"
#include "wan/wan_helpers.h"
#include "wan/wan_routines.h"

using namespace wan_test;
using testing_support::Result;
using testing_support::service;
using testing_support::clear_log;
using testing_support::exists;
using testing_support::put;
using testing_support::stub_calls;

namespace {

using env_t = std::map<std::string, std::string>;

// A complete, valid lease in the variables udhcpc hands to its script. Tests change one thing in a
// copy of it, so whatever differs in the outcome comes from that change.
const env_t LEASE = {{"interface", "ixp1"},   {"ip", "192.0.2.10"}, {"subnet", "255.255.255.0"},
                     {"router", "192.0.2.1"}, {"dns", "192.0.2.53"}, {"domain", "isp.test"},
                     {"lease", "120"}};

// Works on its own copy, so LEASE stays as it is. A variable the lease lacks, such as
// staticroutes, is added.
env_t with(env_t env, const std::string &var, const std::string &value) {
    env[var] = value;
    return env;
}

// Erasing a variable that is not there does nothing, so this needs no check.
env_t without(env_t env, const std::string &var) {
    env.erase(var);
    return env;
}

// The expiry and up-time files are compared with seconds since boot, not with the clock of day,
// which may jump when the time is set.
long uptime() {
    struct sysinfo si;
    sysinfo(&si);
    return si.uptime;
}

class Dhcpc : public ::testing::Test {
   protected:
    // ixp1 plays the WAN port, and isp0 is the other end of the veth pair. The WAN address,
    // gateway, DNS and domain start empty, so a test that still reads "" knows that no event has
    // stored them.
    void SetUp() override {
        add_veth("ixp1", "isp0");
        ASSERT_EQ(shell("ip link set ixp1 up").status, 0);
        set_keys({"wan_proto=dhcp", "wan_ifname=ixp1", "lan_ifname=br0", "lan_ipaddr=192.168.1.1",
                  "lan_netmask=255.255.255.0", "lan_gateway=0.0.0.0", "dnsmasq_enable=1", "wan_ipaddr=",
                  "wan_gateway=", "wan_get_dns=", "wan_get_domain="});
    }

    // Runs the service as the client's script would, with the lease in the environment. The
    // default is the full lease; deconfig and update pass their own smaller sets.
    Result event(const std::string &ev, const env_t &env = LEASE) { return service({"dhcpc", "main", ev}, env); }
};

TEST_F(Dhcpc, BoundStoresTheLeaseAndCompletesTheWan) {
    auto r = event("bound");
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(key("wan_ipaddr"), "192.0.2.10");
    EXPECT_EQ(key("wan_netmask"), "255.255.255.0");
    EXPECT_EQ(key("wan_gateway"), "192.0.2.1");
    EXPECT_EQ(key("wan_get_dns"), "192.0.2.53");
    EXPECT_EQ(key("wan_get_domain"), "isp.test");
    EXPECT_EQ(key("wan_lease"), "120");
    EXPECT_EQ(key("dhcpc_done"), "1");
    EXPECT_EQ(key("wanup"), "1");
    EXPECT_EQ(key("wan_iface"), "ixp1");
    EXPECT_EQ(addresses("ixp1"), "192.0.2.10/24\n");
    // The space before the newline is part of ip's route output, so it belongs in each expected
    // string.
    EXPECT_EQ(default_routes(), "default via 192.0.2.1 dev ixp1 \n");
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "nameserver 192.0.2.53\n");
    EXPECT_EQ(slurp("/tmp/resolv.conf"), "search isp.test\nnameserver 127.0.0.1\nnameserver 192.0.2.53\n");
    // The file holds the moment the lease ends: with an uptime of 1000 s and a lease of 120 s it
    // reads 1120. The 2 s allow for the time the service takes.
    EXPECT_NEAR(std::stol(slurp("/tmp/udhcpc.expires")), uptime() + 120, 2);
    EXPECT_NEAR(std::stol(slurp("/tmp/.wanuptime")), uptime(), 2);
    EXPECT_TRUE(log_has("wan: WAN is up. IP: 192.0.2.10"));
}

TEST_F(Dhcpc, UnchangedRenewLeavesTheWanAlone) {
    ASSERT_EQ(event("bound").status, 0);
    clear_log();
    // Removed so that its return proves that even an unchanged renew writes the new expiry time.
    unlink("/tmp/udhcpc.expires");

    ASSERT_EQ(event("renew").status, 0);
    EXPECT_FALSE(log_has("WAN is up"));
    // "1" after bound and empty here: this key tells a renew that changed nothing from one that
    // did.
    EXPECT_EQ(key("dhcpc_done"), "");
    EXPECT_TRUE(exists("/tmp/udhcpc.expires"));
    EXPECT_EQ(default_routes(), "default via 192.0.2.1 dev ixp1 \n");
}

TEST_F(Dhcpc, RenewWithOnlyNewDnsServersRewritesTheResolverFiles) {
    ASSERT_EQ(event("bound").status, 0);
    clear_log();

    // The client gives several servers in one value, separated by spaces; each becomes a
    // nameserver line of its own, in the same order.
    ASSERT_EQ(event("renew", with(LEASE, "dns", "192.0.2.54 192.0.2.55")).status, 0);
    EXPECT_EQ(key("wan_get_dns"), "192.0.2.54 192.0.2.55");
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "nameserver 192.0.2.54\nnameserver 192.0.2.55\n");
    EXPECT_EQ(slurp("/tmp/resolv.conf"),
              "search isp.test\nnameserver 127.0.0.1\nnameserver 192.0.2.54\nnameserver 192.0.2.55\n");
    EXPECT_FALSE(log_has("WAN is up"));  // the WAN was not taken through its completion again
    EXPECT_EQ(key("dhcpc_done"), "1");
}

TEST_F(Dhcpc, DeconfigClearsTheWanState) {
    ASSERT_EQ(event("bound").status, 0);
    // Planted beforehand, since their absence afterwards proves something only if they were there.
    put("/tmp/get_lease_time", "x");
    put("/tmp/lease_time", "x");

    // This event carries no lease, just the interface, so the cleared values cannot come from its
    // environment.
    ASSERT_EQ(event("deconfig", {{"interface", "ixp1"}}).status, 0);
    EXPECT_EQ(key("wan_ipaddr"), "0.0.0.0");
    EXPECT_EQ(key("wan_netmask"), "0.0.0.0");
    EXPECT_EQ(key("wan_gateway"), "0.0.0.0");
    EXPECT_EQ(key("wan_get_dns"), "");
    EXPECT_EQ(key("wan_lease"), "0");
    EXPECT_EQ(key("wanup"), "0");
    EXPECT_EQ(addresses("ixp1"), "");
    EXPECT_EQ(default_routes(), "");
    EXPECT_FALSE(exists("/tmp/get_lease_time"));
    EXPECT_FALSE(exists("/tmp/lease_time"));
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "");
    // No lease means no time left, so the expiry is the present uptime.
    EXPECT_NEAR(std::stol(slurp("/tmp/udhcpc.expires")), uptime(), 2);
}

TEST_F(Dhcpc, UpdateStoresWhatChanged) {
    ASSERT_EQ(event("bound").status, 0);
    clear_log();
    // Only dns is passed, not even the interface; the address stored by bound has to survive the
    // missing variables.
    ASSERT_EQ(event("update", {{"dns", "192.0.2.99"}}).status, 0);
    EXPECT_EQ(key("wan_get_dns"), "192.0.2.99");
    EXPECT_EQ(key("wan_ipaddr"), "192.0.2.10");
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "nameserver 192.0.2.99\n");
    EXPECT_FALSE(log_has("WAN is up"));
}

TEST_F(Dhcpc, UnknownOrMissingEventsChangeNothing) {
    std::string before = store_snapshot();
    // The first element is spelled out as a vector because the type of the whole list is deduced
    // from it. The three rows are a missing event and two names that are not handled.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"dhcpc", "main"}, {"dhcpc", "main", "leasefail"}, {"dhcpc", "main", "nak"}}) {
        auto r = service(args, LEASE);
        // Status 22 sets an event that is not handled apart from a bad lease value, which is
        // refused with status 0.
        EXPECT_EQ(r.status, 22) << args.back();
    }
    EXPECT_EQ(store_snapshot(), before);
    EXPECT_EQ(addresses("ixp1"), "");
}

TEST_F(Dhcpc, SeveralRoutersGiveTheFirstAsGateway) {
    ASSERT_EQ(event("bound", with(LEASE, "router", "192.0.2.1 192.0.2.2")).status, 0);
    EXPECT_EQ(key("wan_gateway"), "192.0.2.1");
    EXPECT_EQ(default_routes(), "default via 192.0.2.1 dev ixp1 \n");
}

TEST_F(Dhcpc, LeaseWithoutRouterKeepsTheWorkingDefaultRoute) {
    // A second port with a default route of its own stands for a connection that already works
    // before the lease arrives.
    add_veth("ixp0", "lan0", "192.168.1.254/24");
    ASSERT_EQ(shell("ip link set ixp0 up && ip addr add 192.168.1.1/24 dev ixp0 && "
                    "ip route add default via 192.168.1.254 dev ixp0")
                  .status,
              0);
    ASSERT_EQ(event("bound", without(LEASE, "router")).status, 0);
    // Without a router the lease still counts: its address goes onto ixp1 and only the route step
    // is left out.
    EXPECT_TRUE(log_has("is not an address: default route left as it is"));
    EXPECT_EQ(default_routes(), "default via 192.168.1.254 dev ixp0 \n");
    EXPECT_EQ(addresses("ixp1"), "192.0.2.10/24\n");
}

// Lease values that are not what the client gives: refused, logged, never
// stored, never in a file, never run.
struct bad_value {
    // `var` is the lease variable, `value` what it is set to, and `key` the stored key where that
    // value must not turn up.
    const char *var, *value, *key;
};
void PrintTo(const bad_value &c, std::ostream *os) { *os << c.var; }

class DhcpcBadValue : public Dhcpc, public ::testing::WithParamInterface<bad_value> {};

TEST_P(DhcpcBadValue, IsRefused) {
    const bad_value &c = GetParam();
    // Everything but the one variable is valid, and the event still returns 0: a refused value is
    // logged and does not make the event fail.
    auto r = event("bound", with(LEASE, c.var, c.value));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(log_has(std::string("lease value ") + c.var + "=")) << slurp("/var/log/service.log");
    // Leaves open what the key holds instead, the old value or an empty one; it may only not be
    // the refused text or contain a line break.
    EXPECT_NE(key(c.key), c.value);
    EXPECT_EQ(key(c.key).find('\n'), std::string::npos);
    // Several of the values would create this file if a shell ever ran them.
    EXPECT_FALSE(exists("/tmp/pwned"));
    expect_clean_resolver_file("/tmp/resolv.conf");
    expect_clean_resolver_file("/tmp/resolv.dnsmasq");
    // The values with a line break try to add a nameserver line of their own with this address.
    EXPECT_EQ(slurp("/tmp/resolv.conf").find("6.6.6.6"), std::string::npos);
}

// Each variable appears with a line break, a shell construct or a stray word, so that the check is
// tried on each of them and not just on the domain.
INSTANTIATE_TEST_SUITE_P(
    Cases, DhcpcBadValue,
    ::testing::Values(bad_value{"domain", "isp.test\nnameserver 6.6.6.6", "wan_get_domain"},
                      bad_value{"domain", "isp.test;touch /tmp/pwned", "wan_get_domain"},
                      bad_value{"domain", "$(touch /tmp/pwned)", "wan_get_domain"},
                      bad_value{"domain", "isp test", "wan_get_domain"},
                      bad_value{"dns", "192.0.2.53\nnameserver 6.6.6.6", "wan_get_dns"},
                      bad_value{"dns", "192.0.2.53;touch /tmp/pwned", "wan_get_dns"},
                      bad_value{"dns", "`touch /tmp/pwned`", "wan_get_dns"},
                      bad_value{"ip", "1.2.3.4 x", "wan_ipaddr"},
                      bad_value{"ip", "192.0.2.10\n6.6.6.6", "wan_ipaddr"},
                      bad_value{"subnet", "255.255.255.0 && touch /tmp/pwned", "wan_netmask"},
                      bad_value{"router", "192.0.2.1|touch /tmp/pwned", "wan_gateway"},
                      bad_value{"lease", "120\n3600", "wan_lease"},
                      bad_value{"interface", "ixp1;touch /tmp/pwned", "wan_iface"}));

TEST_F(Dhcpc, AnEventWaitsForTheWanActionUnderWay) {
    auto started = std::chrono::steady_clock::now();
    Result r;
    // Held in an optional so that reset() can release the lock in the middle of the test, before
    // the scope ends.
    std::optional<wan_action_lock> lock;
    lock.emplace();
    ASSERT_TRUE(lock->held());
    // The event blocks until the lock is free, so it runs in a thread of its own. `r` is read only
    // after join, which keeps the two threads from touching it at once.
    std::thread t([&] { r = event("bound"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Half a second is enough for an event that did not wait to have stored its address, so an
    // empty key shows that it is held back.
    EXPECT_EQ(key("wan_ipaddr"), "");  // still waiting
    lock.reset();
    t.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(key("wan_ipaddr"), "192.0.2.10");
}

// A FIFO that another user planted at the WAN action lock neither hangs
// the check for an action under way nor keeps an event from taking the lock.
TEST_F(Dhcpc, AFifoPlantedAtTheWanLockHangsNothing) {
    // Opening a FIFO for reading or writing alone normally blocks until the other end is opened,
    // and here nobody opens it.
    ASSERT_EQ(shell("mkfifo -m 0666 /tmp/.wan_action.lock").status, 0);
    EXPECT_EQ(service({"dhcpc_tv", "main", "deconfig"}).status, 0);
    auto r = event("bound");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(key("wanup"), "1");
}

// A lease that comes while the WAN is being stopped (its event waits for
// the stop) or after it would bring the stopped WAN back: it is dropped.
// The next start takes events again.
TEST_F(Dhcpc, AnEventDuringOrAfterAStopIsDropped) {
    ASSERT_EQ(event("bound").status, 0);
    ASSERT_EQ(key("wanup"), "1");
    Result during;
    std::optional<wan_action_lock> lock;
    lock.emplace();  // the stop under way holds the lock
    ASSERT_TRUE(lock->held());
    // The events of this test carry different addresses, .11, .12 and .13, so the address on the
    // port tells which of them was applied.
    std::thread t([&] { during = event("renew", with(LEASE, "ip", "192.0.2.11")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Runs while the test still holds the lock, so the waiting renew can go on only after the stop
    // is complete.
    stop_wan();
    lock.reset();
    t.join();
    EXPECT_EQ(during.status, 0) << during.err;
    Result after = event("bound", with(LEASE, "ip", "192.0.2.12"));
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(key("wanup"), "0");
    // Still the address of the very first bound: the stop keeps it, and neither dropped event has
    // written over it.
    EXPECT_EQ(key("wan_ipaddr"), "192.0.2.10");
    EXPECT_EQ(addresses("ixp1").find("192.0.2.11"), std::string::npos);
    EXPECT_EQ(addresses("ixp1").find("192.0.2.12"), std::string::npos);
    EXPECT_EQ(default_routes(), "");
    EXPECT_TRUE(log_has("event renew after the WAN was stopped: not applied")) << slurp("/var/log/service.log");
    EXPECT_TRUE(log_has("event bound after the WAN was stopped: not applied"));

    // A stub takes the client's place, so that the start does not ask for a real lease; the test
    // sends the bound event itself.
    install_stub("/usr/local/sbin/udhcpc");
    ASSERT_EQ(service({"wan_boot", "start"}).status, 0);
    ASSERT_EQ(event("bound", with(LEASE, "ip", "192.0.2.13")).status, 0);
    EXPECT_EQ(key("wanup"), "1");
    EXPECT_EQ(addresses("ixp1"), "192.0.2.13/24\n");
}

// A WAN action that takes longer than the first wait (15 s) does not lose
// the lease: the event says it waits, and is applied once the action ends.
TEST_F(Dhcpc, AnEventOutwaitsASlowWanAction) {
    Result r;
    std::optional<wan_action_lock> lock;
    lock.emplace();
    ASSERT_TRUE(lock->held());
    std::thread t([&] { r = event("bound"); });
    // The message comes only once the first wait of 15 s is over, so the limit of 20 s leaves some
    // room beyond it.
    EXPECT_TRUE(lab::wait_for([] { return log_has("event bound waits for the WAN action under way"); }, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The lock is still held after the message, so the event must go on waiting and not apply the
    // lease yet.
    EXPECT_EQ(key("wan_ipaddr"), "");
    lock.reset();
    t.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(key("wan_ipaddr"), "192.0.2.10");
    EXPECT_EQ(key("wanup"), "1");
}

// The new default route goes in before the old one goes: a gateway the
// kernel refuses (outside the leased subnet) leaves the working route.
TEST_F(Dhcpc, TheOldDefaultRouteGoesOnlyOnceTheNewOneIsIn) {
    ASSERT_EQ(event("bound").status, 0);
    ASSERT_EQ(event("renew", with(LEASE, "router", "198.51.100.1")).status, 0);
    EXPECT_EQ(default_routes(), "default via 192.0.2.1 dev ixp1 \n");
    EXPECT_TRUE(log_has("cannot add the default route via 198.51.100.1 dev ixp1")) << slurp("/var/log/service.log");
    ASSERT_EQ(event("renew", with(LEASE, "router", "192.0.2.2")).status, 0);
    EXPECT_EQ(default_routes(), "default via 192.0.2.2 dev ixp1 \n");
}

// A lease without a usable address or mask never sets the address: the WAN
// is not reported up.
struct not_up_case {
    // Holds a whole lease instead of one variable and value, because a row may also lack a
    // variable.
    const char *name;
    env_t lease;
};
void PrintTo(const not_up_case &c, std::ostream *os) { *os << c.name; }

class DhcpcNotUp : public Dhcpc, public ::testing::WithParamInterface<not_up_case> {};

TEST_P(DhcpcNotUp, IsReportedAsAFailure) {
    ASSERT_EQ(event("bound", GetParam().lease).status, 0);
    // Compared with "1" only, as the key may be empty or "0" when the WAN has never been up.
    EXPECT_NE(key("wanup"), "1");
    EXPECT_FALSE(log_has("WAN is up"));
    EXPECT_TRUE(log_has("does not carry the WAN address")) << slurp("/var/log/service.log");
    EXPECT_EQ(addresses("ixp1"), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DhcpcNotUp,
                         ::testing::Values(not_up_case{"BadMask", with(LEASE, "subnet", "255.0.255.0")},
                                           not_up_case{"NoMask", without(LEASE, "subnet")},
                                           not_up_case{"BadAddress", with(LEASE, "ip", "192.0.2.300")}),
                         [](const auto &row) { return std::string(row.param.name); });

// The client's log is bounded: past its size it moves to ".1".
TEST_F(Dhcpc, TheClientLogIsBounded) {
    // 300 x 1024 = 307200 filler bytes plus 11 for the last line make 307211, just over the limit
    // checked below. The old log may hold 307200 at most and must still end with the last line, so
    // it is the front that gets cut.
    put("/var/log/udhcpc.log", std::string(300 * 1024, 'x') + "\nlast line\n");
    ASSERT_EQ(event("bound").status, 0);
    struct stat st;
    ASSERT_EQ(stat("/var/log/udhcpc.log", &st), 0);
    // The log still exists under its name, now empty, so a client that goes on writing finds its
    // file.
    EXPECT_EQ(st.st_size, 0);
    std::string old = slurp("/var/log/udhcpc.log.1");
    EXPECT_LE(old.size(), 300u * 1024);
    EXPECT_GT(old.size(), 0u);
    EXPECT_NE(old.find("last line\n"), std::string::npos);
}

TEST_F(Dhcpc, ClasslessRoutesOfTheLeaseBecomeRoutes) {
    // The list is made of pairs, destination then gateway. The first is a normal route, the second
    // the default route, and the third has a prefix longer than the 32 bits of an address.
    auto r = event("bound", with(LEASE, "staticroutes", "10.9.0.0/16 192.0.2.1 0.0.0.0/0 192.0.2.1 10.8.0.0/33 192.0.2.1"));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(ip({"route", "show", "10.9.0.0/16"}), "10.9.0.0/16 via 192.0.2.1 dev ixp1 \n");
    EXPECT_EQ(ip({"route", "show", "10.8.0.0/16"}), "");
    // The bad pair is refused on its own; the routes before it in the same list are in place.
    EXPECT_TRUE(log_has("lease route \"10.8.0.0/33 192.0.2.1\" refused"));
    EXPECT_EQ(default_routes(), "default via 192.0.2.1 dev ixp1 \n");
}

// A route list left in /tmp is data for the firmware's route script, and
// only when root alone could have written it.
struct route_list_case {
    // `setup` is the shell command that leaves the list in /tmp. `log` is looked at only when
    // `used` is false, so the accepted case leaves it empty.
    const char *setup;
    bool used;
    const char *log;
};
void PrintTo(const route_list_case &c, std::ostream *os) { *os << (c.used ? "used" : "refused") << ": " << c.log; }

class DhcpcRouteList : public Dhcpc, public ::testing::WithParamInterface<route_list_case> {};

TEST_P(DhcpcRouteList, IsHandedToTheRouteScriptOnlyWhenTrusted) {
    // The stub records how it was called, which shows whether the list was handed over without
    // setting any routes.
    install_stub("/etc/cidrroute.sh");
    ASSERT_EQ(shell(GetParam().setup).status, 0);
    ASSERT_EQ(event("bound").status, 0);
    auto calls = stub_calls("cidrroute.sh");
    if (GetParam().used) {
        // (The route start that the completion runs hands it over too.)
        ASSERT_FALSE(calls.empty());
        // The script gets the path as its argument and is not fed the contents, whichever of the
        // calls it is.
        for (const std::string &c : calls) EXPECT_EQ(c, "cidrroute.sh /tmp/udhcpstaticroutes");
    } else {
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(log_has(GetParam().log)) << slurp("/var/log/service.log");
    }
    // The accepted list contains a shell command, so this file would appear if the list were run
    // instead of passed on.
    EXPECT_FALSE(exists("/tmp/pwned"));
}

// One case is a plain file written by root. The others change a single property each: the owner,
// the mode, a link in place of the file, or the kind of file.
INSTANTIATE_TEST_SUITE_P(
    Cases, DhcpcRouteList,
    ::testing::Values(
        route_list_case{"echo 'touch /tmp/pwned' > /tmp/udhcpstaticroutes", true, ""},
        route_list_case{"echo x > /tmp/udhcpstaticroutes && chown 65534 /tmp/udhcpstaticroutes", false,
                        "is not a regular file that only root may write"},
        route_list_case{"echo x > /tmp/udhcpstaticroutes && chmod 666 /tmp/udhcpstaticroutes", false,
                        "is not a regular file that only root may write"},
        route_list_case{"echo x > /tmp/real && ln -s /tmp/real /tmp/udhcpstaticroutes", false,
                        "is a symbolic link: not used"},
        // A FIFO would hold the event, and the WAN lock, until someone writes.
        route_list_case{"mkfifo /tmp/udhcpstaticroutes", false, "is not a regular file that only root may write"}));

TEST_F(Dhcpc, PptpOverALeaseRoutesTheServerThroughTheLeaseGateway) {
    // The stored mask is emptied so that the check below can tell that the lease's mask was not
    // put there.
    set_keys({"wan_proto=pptp", "pptp_use_dhcp=1", "pptp_server_name=vpn.isp.test", "wan_netmask="});
    // An entry in /etc/hosts gives the server's name an address without any DNS server having to
    // answer.
    ASSERT_EQ(shell("echo '198.51.100.7 vpn.isp.test' >> /etc/hosts").status, 0);

    ASSERT_EQ(event("bound").status, 0);
    EXPECT_EQ(key("pptp_server_ip"), "198.51.100.7");
    EXPECT_EQ(key("wan_gateway_buf"), "192.0.2.1");
    EXPECT_EQ(key("wan_netmask"), "");  // the lease's mask is the port's only
    EXPECT_EQ(key("dhcpc_done"), "1");
    EXPECT_EQ(addresses("ixp1"), "192.0.2.10/24\n");
    // A host route to the tunnel server keeps the tunnel's own packets on the port, also when the
    // default route later leads into the tunnel.
    EXPECT_EQ(ip({"route", "show", "198.51.100.7"}), "198.51.100.7 via 192.0.2.1 dev ixp1 \n");
    EXPECT_EQ(ip({"route", "show", "192.0.2.53"}), "192.0.2.53 via 192.0.2.1 dev ixp1 \n");
    EXPECT_FALSE(log_has("WAN is up"));  // the WAN is up once the tunnel is
}

TEST_F(Dhcpc, IptvClientConfiguresItsInterface) {
    add_veth("tv0", "tvpeer");
    // No router, dns or lease time: the IPTV client needs only an interface, an address and a
    // mask.
    const env_t tv = {{"interface", "tv0"}, {"ip", "10.64.1.20"}, {"subnet", "255.255.0.0"}};
    EXPECT_EQ(service({"dhcpc_tv", "main", "bound"}, tv).status, 0);
    EXPECT_EQ(key("tvnicaddr"), "10.64.1.20");
    EXPECT_EQ(shell("ip -4 -o addr show dev tv0 | awk '{print $4, $6}'").out, "10.64.1.20/16 10.64.255.255\n");
    EXPECT_NE(ip({"-o", "link", "show", "dev", "tv0"}).find("MULTICAST"), std::string::npos);
    EXPECT_EQ(key("wan_ipaddr"), "");  // the WAN is not the IPTV client's

    EXPECT_EQ(service({"dhcpc_tv", "main", "deconfig"}, tv).status, 0);
    EXPECT_EQ(addresses("tv0"), "10.64.1.20/16\n");  // left as it is
    EXPECT_EQ(service({"dhcpc_tv", "main", "nak"}, tv).status, 22);
    // The IPTV client's values go through the same kind of check: the bad address is refused and
    // logged, and the event returns 0.
    EXPECT_EQ(service({"dhcpc_tv", "main", "bound"}, with(tv, "ip", "10.64.1.20;reboot")).status, 0);
    EXPECT_TRUE(log_has("lease value ip=\"10.64.1.20;reboot\" refused"));
}

}  // namespace
