// The router as a wireless client on mac80211_hwsim radios: two access
// points of Debian's hostapd in a namespace of their own ("aps", radios 1
// and 2), the router's radio 0 scanning them (the site survey) and joining
// one with the supplicant file the router writes; then two radios of a mesh.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vm/vmtest.h"
#include "wireless/sta.h"

using testing_support::Result;
using testing_support::run;
using testing_support::service;
using testing_support::slurp;
using namespace vmtest;

namespace {

Result in_aps(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", "aps"});
    return run(argv);
}

// The phy behind a radio interface, in the namespace it is in.
std::string phy_of(const std::string &dev, bool aps) {
    std::vector<std::string> argv{"cat", "/sys/class/net/" + dev + "/phy80211/name"};
    std::string out = aps ? in_aps(argv).out : run(argv).out;
    return out.substr(0, out.find('\n'));
}

std::string mac_of(const std::string &dev) {
    std::string out = in_aps({"cat", "/sys/class/net/" + dev + "/address"}).out;
    return out.substr(0, out.find('\n'));
}

void radios() {
    if (!module_loaded("mac80211_hwsim")) must({"modprobe", "mac80211_hwsim", "radios=4"});
    if (run({"ip", "netns", "pids", "aps"}).status != 0) must({"ip", "netns", "add", "aps"});
    for (const char *dev : {"wlan1", "wlan2"})
        if (in_aps({"test", "-e", std::string("/sys/class/net/") + dev}).status != 0)
            must({"iw", "phy", phy_of(dev, false), "set", "netns", "name", "aps"});
    in_aps({"ip", "link", "set", "lo", "up"});
}

// The peers in "aps" run Debian's hostapd and dnsmasq under names of their
// own: the router stops its daemons by name, and these share its process table.
const char *const k_peer_ap = "/tmp/aps-peer/peer-hostapd";
const char *const k_peer_dhcp = "/tmp/aps-peer/peer-dnsmasq";

void peer_binaries() {
    if (testing_support::exists(k_peer_ap) && testing_support::exists(k_peer_dhcp)) return;
    must({"mkdir", "-p", "/tmp/aps-peer"});
    must({"cp", "/usr/sbin/hostapd", k_peer_ap});
    must({"cp", "/usr/sbin/dnsmasq", k_peer_dhcp});
}

void start_ap(const std::string &dev, const std::string &body) {
    peer_binaries();
    std::string conf = "/tmp/" + dev + "_test_ap.conf";
    testing_support::put(conf, "interface=" + dev + "\ndriver=nl80211\nctrl_interface=/tmp/aps-ctl\n" + body, 0600);
    Result r = in_aps({k_peer_ap, "-B", "-P", "/tmp/" + dev + "_test_ap.pid", conf});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

void stop_daemons() {
    in_aps({"pkill", "-x", "peer-hostapd"});
    run({"pkill", "-x", "wpa_supplicant"});
    in_aps({"pkill", "-x", "wpa_supplicant"});
    for (int i = 0; i < 40 && (run({"pgrep", "-x", "wpa_supplicant"}).status == 0 ||
                               run({"pgrep", "-x", "peer-hostapd"}).status == 0);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::string wpa_state(const std::string &dev, bool aps = false) {
    std::vector<std::string> argv{"wpa_cli", "-p", "/var/run/wpa_supplicant", "-i", dev, "status"};
    std::string out = aps ? in_aps(argv).out : run(argv).out;
    auto at = out.find("wpa_state=");
    return at == std::string::npos ? "" : out.substr(at + 10, out.find('\n', at) - at - 10);
}

bool wait_state(const std::string &dev, const std::string &want, int seconds, bool aps = false) {
    for (int i = 0; i < seconds * 5; ++i) {
        if (wpa_state(dev, aps) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// The pids of the processes called name, one a line ("" for none).
std::string pids_of(const char *name) { return run({"pgrep", "-x", name}).out; }

const survey_record *find(const std::vector<survey_record> &recs, const char *ssid) {
    for (const auto &r : recs)
        if (!std::strcmp(r.ssid, ssid)) return &r;
    return nullptr;
}

}  // namespace

class VmStation : public VmCase {
protected:
    void SetUp() override {
        VmCase::SetUp();
        if (IsSkipped()) return;
        radios();
        stop_daemons();
        start_ap("wlan1",
                 "ssid=survey-psk\nhw_mode=g\nchannel=6\nieee80211n=1\nht_capab=[HT40-][SHORT-GI-20][SHORT-GI-40]\n"
                 "wpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nwpa_passphrase=correct horse\n");
        start_ap("wlan2", "ssid=survey-open\nhw_mode=g\nchannel=1\n");
        must({"ip", "link", "set", "wlan0", "up"});
    }
    void TearDown() override {
        if (in_vm()) {
            stop_daemons();
            run({"pkill", "-x", "hostapd"});
            run({"ip", "addr", "flush", "dev", "wlan0"});
            in_aps({"ip", "addr", "flush", "dev", "wlan1"});
            run({"ip", "link", "set", "wlan0", "down"});
        }
        VmCase::TearDown();
    }
};

TEST_F(VmStation, SiteSurveyRecordsTheTwoAccessPoints) {
    Result r;
    std::vector<survey_record> recs;
    // A scan may miss a beacon: ask again a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        r = service({"site_survey", "main", "wlan0"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string file = slurp(SURVEY_FILE);
        ASSERT_EQ(file.size(), SURVEY_RECORDS * SURVEY_RECORD_SIZE);
        recs.resize(SURVEY_RECORDS);
        std::memcpy(recs.data(), file.data(), file.size());
        if (find(recs, "survey-psk") && find(recs, "survey-open")) break;
    }
    const survey_record *psk = find(recs, "survey-psk"), *open = find(recs, "survey-open");
    ASSERT_TRUE(psk && open) << r.err;
    EXPECT_EQ(std::string(psk->bssid), mac_of("wlan1"));
    EXPECT_EQ(psk->frequency, 2437);
    EXPECT_EQ(psk->channel, 0x3006) << std::hex << psk->channel;
    EXPECT_STREQ(psk->enc, "CCMP PSK2 HT40SGI");
    EXPECT_EQ(psk->rate, 300);
    EXPECT_EQ(psk->flags & 0x0A, 0x0A);
    EXPECT_EQ(psk->beacon, 100);
    EXPECT_EQ(psk->capability & 0x0010, 0x0010);  // privacy
    EXPECT_LT(psk->rssi, 0);
    EXPECT_EQ(psk->numsta, -1);
    EXPECT_EQ(std::string(open->bssid), mac_of("wlan2"));
    EXPECT_EQ(open->frequency, 2412);
    EXPECT_EQ(open->channel & 0xff, 1);
    EXPECT_EQ(std::string(open->enc).find("PSK"), std::string::npos);
    EXPECT_EQ(open->capability & 0x0010, 0);
    // The list ends at the first record without a frequency; stderr has a line each.
    size_t n = 0;
    while (n < SURVEY_RECORDS && recs[n].frequency) ++n;
    ASSERT_LT(n, SURVEY_RECORDS);
    EXPECT_EQ(recs[n].numsta, -1);
    EXPECT_NE(r.err.find("SSID[          survey-psk] BSSID[" + mac_of("wlan1") + "] channel[ 6/12294] frequency[2437]"),
              std::string::npos)
        << r.err;
    // The survey of the scanned channel: noise and times from the driver.
    r = run({"iw", "dev", "wlan0", "survey", "dump"});
    EXPECT_NE(r.out.find("2437 MHz"), std::string::npos);
    // A name that is no interface: a message, no file.
    r = service({"site_survey", "main", "nosuch0"});
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(testing_support::exists(SURVEY_FILE));
}

TEST_F(VmStation, StationJoinsWithTheWrittenFileAndReachesTheAccessPoint) {
    in_aps({"ip", "addr", "add", "192.168.77.1/24", "dev", "wlan1"});
    store({{"wlan0_mode", "sta"}, {"wlan0_akm", "psk2"}, {"wlan0_ssid", "survey-psk"}, {"wlan0_crypto", "aes"},
           {"wlan0_wpa_psk", "wrong horse"}, {"wlan0_net_mode", "ng-only"}, {"wlan0_channelbw", "20"}});
    write_supplicant_config("wlan0", 0);
    const char *conf = "/tmp/wlan0_wpa_supplicant.conf";
    ASSERT_TRUE(testing_support::exists(conf));
    EXPECT_EQ(testing_support::mode_of(conf), 0600);
    // Started as the per-radio start does, on the file unchanged.
    must({"wpa_supplicant", "-P", "/var/run/wlan0_wpa_supplicant.pid", "-B", "-Dnl80211", "-iwlan0", "-c", conf});
    EXPECT_FALSE(wait_state("wlan0", "COMPLETED", 6)) << "joined with the wrong passphrase";
    stop_daemons();
    start_ap("wlan1",
             "ssid=survey-psk\nhw_mode=g\nchannel=6\nieee80211n=1\nwpa=2\nwpa_key_mgmt=WPA-PSK\n"
             "rsn_pairwise=CCMP\nwpa_passphrase=correct horse\n");
    store({{"wlan0_wpa_psk", "correct horse"}});
    write_supplicant_config("wlan0", 0);
    must({"wpa_supplicant", "-P", "/var/run/wlan0_wpa_supplicant.pid", "-B", "-Dnl80211", "-iwlan0", "-c", conf});
    ASSERT_TRUE(wait_state("wlan0", "COMPLETED", 20)) << slurp(conf);
    // The WAN over the station: the router's DHCP client takes a lease from
    // the access point's side.
    peer_binaries();
    Result d = in_aps({k_peer_dhcp, "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                       "--interface=wlan1", "--bind-interfaces", "--dhcp-authoritative",
                       "--dhcp-range=192.168.77.50,192.168.77.60,1h", "--dhcp-option=option:router,192.168.77.1",
                       "--dhcp-leasefile=/tmp/aps.leases", "--pid-file=/tmp/aps-dnsmasq.pid",
                       "--log-facility=/tmp/aps-dnsmasq.log", "--log-dhcp", "--no-ping"});
    ASSERT_EQ(d.status, 0) << d.err;
    if (run({"sh", "-c", "command -v udhcpc"}).status != 0) must({"ln", "-sfn", "/bin/busybox", "/usr/local/sbin/udhcpc"});
    store({{"wan_proto", "dhcp"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
           {"lan_netmask", "255.255.255.0"}, {"lan_ifnames", ""}});
    Result w = service({"wan_boot", "start"});
    EXPECT_EQ(w.status, 0) << w.err;
    bool up = false;
    // The client pauses after its first unanswered discovers: up to a minute.
    for (int i = 0; i < 600 && !up; ++i) {
        up = run({"nvram", "get", "wanup"}).out == "1\n";
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string routes = run({"ip", "route", "show", "default"}).out;
    EXPECT_TRUE(up) << slurp("/var/log/service.log") << "\nstate " << wpa_state("wlan0") << "\n"
                    << slurp("/tmp/aps-dnsmasq.log")
                    << slurp("/var/log/udhcpc.log");
    EXPECT_NE(routes.find("via 192.168.77.1 dev wlan0"), std::string::npos) << routes;
    std::string addr = run({"ip", "-4", "addr", "show", "dev", "wlan0"}).out;
    EXPECT_NE(addr.find("inet 192.168.77.5"), std::string::npos) << addr;
    Result p = run({"busybox", "ping", "-c", "1", "-W", "3", "192.168.77.1"});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    // A LAN start rebuilds the LAN's own radio (an access point on phy3, the
    // router's radio 1: the phys of "aps" are not the router's) but leaves the station carrying the WAN as
    // it is: the same supplicant, address and default route, no WAN start
    // (the DHCP client runs on), never a bridge port.
    std::string supplicant = slurp("/var/run/wlan0_wpa_supplicant.pid");
    std::string dhcp_client = pids_of("udhcpc");
    EXPECT_FALSE(dhcp_client.empty());
    store({{"wlan1_mode", "ap"}, {"wlan1_net_mode", "ng-only"}, {"wlan1_channel", "2412"},
           {"wlan1_ssid", "router-lan"}, {"wlan1_akm", "disabled"}, {"lan_stp", "0"}});
    std::string hostapd_before;
    for (int pass = 0; pass < 2; ++pass) {
        Result lan = service({"lan", "start"});
        EXPECT_EQ(lan.status, 0) << lan.err;
        EXPECT_EQ(wpa_state("wlan0"), "COMPLETED") << "pass " << pass << "\n" << slurp("/var/log/service.log");
        EXPECT_EQ(slurp("/var/run/wlan0_wpa_supplicant.pid"), supplicant);
        addr = run({"ip", "-4", "addr", "show", "dev", "wlan0"}).out;
        EXPECT_NE(addr.find("inet 192.168.77.5"), std::string::npos) << "pass " << pass << "\n" << addr;
        routes = run({"ip", "route", "show", "default"}).out;
        EXPECT_NE(routes.find("via 192.168.77.1 dev wlan0"), std::string::npos) << "pass " << pass << "\n" << routes;
        EXPECT_EQ(ip_link("wlan0")["master"].str(), "");
        EXPECT_EQ(run({"nvram", "get", "wanup"}).out, "1\n");
        EXPECT_EQ(pids_of("udhcpc"), dhcp_client);
        p = run({"busybox", "ping", "-c", "1", "-W", "3", "192.168.77.1"});
        EXPECT_EQ(p.status, 0) << "pass " << pass << "\n" << p.out << p.err;
        // The LAN's access point is made anew each time, a port of br0.
        std::string hostapd = slurp("/var/run/wlan1_hostapd.pid");
        EXPECT_FALSE(hostapd.empty()) << slurp("/var/log/service.log");
        EXPECT_NE(hostapd, hostapd_before);
        hostapd_before = hostapd;
        EXPECT_EQ(ip_link("wlan1")["master"].str(), "br0") << slurp("/var/log/service.log");
    }
    // A LAN stop leaves it up too.
    EXPECT_EQ(service({"lan", "stop"}).status, 0);
    EXPECT_EQ(wpa_state("wlan0"), "COMPLETED");
    EXPECT_NE(run({"ip", "-4", "addr", "show", "dev", "wlan0"}).out.find("inet 192.168.77.5"), std::string::npos);
    run({"pkill", "-x", "hostapd"});
    service({"wan", "stop"});
    std::string dpid = slurp("/tmp/aps-dnsmasq.pid");
    if (!dpid.empty()) run({"kill", dpid.substr(0, dpid.find('\n'))});

    // The wext start of the supplicant service on the same radio (cfg80211's
    // wireless extensions).
    stop_daemons();
    start_ap("wlan1", "ssid=survey-open\nhw_mode=g\nchannel=6\n");
    store({{"wlan0_akm", "disabled"}});
    Result s = service({"supplicant", "main", "wlan0", "survey-open"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(wait_state("wlan0", "COMPLETED", 20)) << slurp(conf);
}

TEST_F(VmStation, TwoRadiosOfASecuredMeshPeer) {
    stop_daemons();
    // Radio 0 (the router) and radio 1 (in "aps") as mesh points of one mesh.
    run({"ip", "link", "set", "wlan0", "down"});
    in_aps({"ip", "link", "set", "wlan1", "down"});
    must({"iw", "dev", "wlan0", "set", "type", "mp"});
    in_aps({"iw", "dev", "wlan1", "set", "type", "mp"});
    store({{"wlan0_mode", "mesh"}, {"wlan0_akm", "psk2"}, {"wlan0_ssid", "tarvix-mesh"}, {"wlan0_channel", "2412"},
           {"wlan0_wpa_psk", "mesh secret"}, {"wlan0_net_mode", "ng-only"}});
    write_supplicant_config("wlan0", 0);
    std::string mine = slurp("/tmp/wlan0_wpa_supplicant.conf");
    ASSERT_NE(mine.find("mode=5"), std::string::npos) << mine;
    // The peer runs the same file (the router's writer made it).
    testing_support::put("/tmp/peer_mesh.conf", mine, 0600);
    must({"ip", "link", "set", "wlan0", "up"});
    in_aps({"ip", "link", "set", "wlan1", "up"});
    must({"wpa_supplicant", "-B", "-Dnl80211", "-iwlan0", "-c", "/tmp/wlan0_wpa_supplicant.conf"});
    Result r = in_aps({"wpa_supplicant", "-B", "-Dnl80211", "-iwlan1", "-c", "/tmp/peer_mesh.conf"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string peer = mac_of("wlan1");
    bool peered = false;
    for (int i = 0; i < 100 && !peered; ++i) {
        std::string dump = run({"iw", "dev", "wlan0", "station", "dump"}).out;
        peered = dump.find(peer) != std::string::npos && dump.find("ESTAB") != std::string::npos;
        if (!peered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(peered) << run({"iw", "dev", "wlan0", "station", "dump"}).out << mine;
    must({"ip", "addr", "add", "10.77.0.1/24", "dev", "wlan0"});
    in_aps({"ip", "addr", "add", "10.77.0.2/24", "dev", "wlan1"});
    Result p = run({"busybox", "ping", "-c", "1", "-W", "3", "10.77.0.2"});
    EXPECT_EQ(p.status, 0) << p.out << p.err;

    // The stored mesh parameters reach the joined mesh; the others get
    // their defaults.
    store({{"wlan0_mesh_ttl", "8"}, {"wlan0_mesh_rssi_threshold", "-70"}});
    Result m = service({"mesh_params", "main"});
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_NE(run({"iw", "dev", "wlan0", "get", "mesh_param", "mesh_ttl"}).out.find("8"), std::string::npos);
    EXPECT_NE(run({"iw", "dev", "wlan0", "get", "mesh_param", "mesh_rssi_threshold"}).out.find("-70"),
              std::string::npos);
    EXPECT_NE(run({"iw", "dev", "wlan0", "get", "mesh_param", "mesh_hwmp_rann_interval"}).out.find("5000"),
              std::string::npos);
    EXPECT_EQ(run({"nvram", "get", "wlan0_mesh_element_ttl"}).out, "3\n");
    stop_daemons();
    run({"ip", "link", "set", "wlan0", "down"});
    in_aps({"ip", "link", "set", "wlan1", "down"});
    run({"iw", "dev", "wlan0", "set", "type", "managed"});
    in_aps({"iw", "dev", "wlan1", "set", "type", "managed"});
}

namespace {

// Until wanup is 1 (the client pauses after its first unanswered discovers:
// up to a minute).
bool wait_wanup() {
    for (int i = 0; i < 600; ++i) {
        if (run({"nvram", "get", "wanup"}).out == "1\n") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A DHCP server on the upstream access point's side (192.168.77.0/24).
void upstream_dhcp() {
    peer_binaries();
    in_aps({"ip", "addr", "add", "192.168.77.1/24", "dev", "wlan1"});
    Result d = in_aps({k_peer_dhcp, "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                       "--interface=wlan1", "--bind-interfaces", "--dhcp-authoritative",
                       "--dhcp-range=192.168.77.50,192.168.77.60,1h", "--dhcp-option=option:router,192.168.77.1",
                       "--dhcp-leasefile=/tmp/aps.leases", "--pid-file=/tmp/aps-dnsmasq.pid", "--no-ping"});
    ASSERT_EQ(d.status, 0) << d.err;
    if (run({"sh", "-c", "command -v udhcpc"}).status != 0) must({"ln", "-sfn", "/bin/busybox", "/usr/local/sbin/udhcpc"});
}

void stop_upstream_dhcp() {
    std::string dpid = slurp("/tmp/aps-dnsmasq.pid");
    if (!dpid.empty()) run({"kill", dpid.substr(0, dpid.find('\n'))});
}

}  // namespace

// The station WAN with PEAP/MSCHAPv2 against the access point's own EAP
// server, brought up by the router's own radio and WAN starts on the file
// it writes; then its supplicant dies and the supervision rebuilds the
// radios and starts the WAN again.
TEST_F(VmStation, PeapStationWanAndItsSupplicantBroughtBack) {
    stop_daemons();
    must({"mkdir", "-p", "/tmp/eap"});
    must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          "/tmp/eap/server.key", "-out", "/tmp/eap/server.pem", "-days", "2", "-subj", "/CN=upstream-eap"});
    testing_support::put("/tmp/eap/users", "* PEAP\n\"alice\" MSCHAPV2 \"wonderland\" [2]\n", 0600);
    start_ap("wlan1",
             "ssid=survey-eap\nhw_mode=g\nchannel=6\nieee8021x=1\nwpa=2\nwpa_key_mgmt=WPA-EAP\nrsn_pairwise=CCMP\n"
             "eap_server=1\neap_user_file=/tmp/eap/users\nca_cert=/tmp/eap/server.pem\n"
             "server_cert=/tmp/eap/server.pem\nprivate_key=/tmp/eap/server.key\n");
    upstream_dhcp();
    store({{"wlan0_mode", "sta"}, {"wlan0_akm", "peap wpa2"}, {"wlan0_ssid", "survey-eap"}, {"wlan0_crypto", "aes"},
           {"wlan0_net_mode", "ng-only"}, {"wlan0_channelbw", "20"}, {"wlan0_peap8021xuser", "alice"},
           {"wlan0_peap8021xpasswd", "wonderland"}, {"wlan0_peap8021xphase2", "auth=MSCHAPV2"},
           {"wlan0_peap8021xca", slurp("/tmp/eap/server.pem")}, {"wlan1_net_mode", "disabled"},
           {"wan_proto", "dhcp"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
           {"lan_netmask", "255.255.255.0"}});
    ASSERT_EQ(service({"configurewifi", "start"}).status, 0);
    EXPECT_EQ(testing_support::mode_of("/tmp/wlan0/ca.pem"), 0600);
    EXPECT_EQ(testing_support::mode_of("/tmp/wlan0"), 0700);
    ASSERT_TRUE(wait_state("wlan0", "COMPLETED", 30))
        << slurp("/tmp/wlan0_wpa_supplicant.conf") << slurp("/var/log/service.log");
    Result st = run({"wpa_cli", "-p", "/var/run/wpa_supplicant", "-i", "wlan0", "status"});
    EXPECT_NE(st.out.find("EAP state=SUCCESS"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("selectedMethod=25"), std::string::npos) << st.out;
    EXPECT_EQ(service({"wan_boot", "start"}).status, 0);
    EXPECT_TRUE(wait_wanup()) << slurp("/var/log/service.log") << slurp("/var/log/udhcpc.log");
    EXPECT_NE(run({"ip", "route", "show", "default"}).out.find("via 192.168.77.1 dev wlan0"), std::string::npos);
    std::string client = pids_of("udhcpc");

    // The supplicant dies: the walk finds it, rebuilds and starts the WAN.
    std::string dead = slurp("/var/run/wlan0_wpa_supplicant.pid");
    dead = dead.substr(0, dead.find('\n'));
    ASSERT_FALSE(dead.empty());
    must({"kill", "-9", dead});
    for (int i = 0; i < 50 && run({"kill", "-0", dead}).status == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing_support::clear_log();
    EXPECT_EQ(service({"checkhostapd", "start"}).status, 0);
    bool logged = false;
    for (const auto &l : testing_support::log_lines())
        logged = logged || l.find("daemon on wlan0 with pid " + dead + " died, restarting....") != std::string::npos;
    EXPECT_TRUE(logged) << slurp("/var/log/service.log");
    std::string again = slurp("/var/run/wlan0_wpa_supplicant.pid");
    EXPECT_NE(again.substr(0, again.find('\n')), dead);
    EXPECT_TRUE(wait_state("wlan0", "COMPLETED", 30)) << slurp("/var/log/service.log");
    EXPECT_TRUE(wait_wanup()) << slurp("/var/log/service.log");
    EXPECT_NE(pids_of("udhcpc"), client);
    EXPECT_NE(run({"ip", "-4", "addr", "show", "dev", "wlan0"}).out.find("inet 192.168.77.5"), std::string::npos);
    service({"wan", "stop"});
    stop_upstream_dhcp();
}

// A repeater: the router's radio 0 is a station of the upstream access point
// and, on the same radio and channel, an access point of its own (wlan0.1)
// that a client on another radio joins.
TEST_F(VmStation, RepeaterStationAndAccessPointOnOneRadio) {
    stop_daemons();
    start_ap("wlan1",
             "ssid=survey-psk\nhw_mode=g\nchannel=6\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n"
             "wpa_passphrase=correct horse\n");
    must({"ip", "link", "add", "br0", "type", "bridge"});
    must({"ip", "link", "set", "br0", "up"});
    store({{"wlan0_mode", "sta"}, {"wlan0_akm", "psk2"}, {"wlan0_ssid", "survey-psk"}, {"wlan0_crypto", "aes"},
           {"wlan0_wpa_psk", "correct horse"}, {"wlan0_net_mode", "ng-only"}, {"wlan0_channel", "2437"},
           {"wlan0_channelbw", "20"}, {"wlan0_hwaddr", "00:11:22:33:44:55"}, {"wlan0_vifs", "wlan0.1"}, {"wlan0.1_mode", "ap"},
           {"wlan0.1_ssid", "router-repeat"}, {"wlan0.1_akm", "disabled"}, {"wlan0.1_bridged", "1"},
           {"wlan1_net_mode", "disabled"}});
    ASSERT_EQ(service({"configurewifi", "start"}).status, 0);
    EXPECT_TRUE(wait_state("wlan0", "COMPLETED", 30)) << slurp("/var/log/service.log");
    EXPECT_FALSE(slurp("/var/run/wlan0_hostapd.pid").empty()) << slurp("/var/log/service.log");
    EXPECT_EQ(ip_link("wlan0.1")["master"].str(), "br0");
    EXPECT_EQ(ip_link("wlan0")["master"].str(), "");
    testing_support::put("/tmp/client.conf",
                         "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n\tssid=\"router-repeat\"\n\tkey_mgmt=NONE\n}\n",
                         0600);
    Result c = in_aps({"wpa_supplicant", "-B", "-Dnl80211", "-iwlan2", "-c", "/tmp/client.conf"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(wait_state("wlan2", "COMPLETED", 30, true)) << slurp("/tmp/wlan0_hostap.conf");
    // Both still up together.
    EXPECT_EQ(wpa_state("wlan0"), "COMPLETED");
}
