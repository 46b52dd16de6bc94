// EAP networks of the station file against a real authenticator: Debian's
// hostapd with its own EAP server on the wired driver (a veth pair stands
// for the air), and wpa_supplicant on the generated file unchanged.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/nvram.h"
#include "support/testing.h"
#include "wireless/sta.h"

using namespace testing_support;

namespace {

// ASSERT_EQ returns only from the function it stands in, which has to be void. A failing script
// therefore marks the test as failed, but the caller goes on to its next step.
void must_shell(const std::string &script) {
    Result r = shell(script);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
}

// A CA, a server certificate and a client certificate signed by it.
void make_pki() {
    // With set -e the first openssl that fails ends the script, inside the loop too, and its
    // status reaches must_shell. The -nodes option leaves the keys without a passphrase, so the
    // daemons can load them unattended.
    must_shell(
        "set -e; mkdir -p /tmp/pki; cd /tmp/pki\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null\n"
        "for n in server client; do\n"
        "  openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null\n"
        "  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 2>/dev/null\n"
        "done\n");
}

void start_authenticator() {
    // A fresh authenticator each time: after a failure it holds the port
    // for its quiet period.
    run({"pkill", "-x", "hostapd"});
    // pkill only sends the signal, so this waits up to 50 times 20 ms, one second, until pgrep
    // finds no hostapd and the new one can take over the port and the control socket.
    for (int i = 0; i < 50 && run({"pgrep", "-x", "hostapd"}).status == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The result is not checked: if wlan0 exists already, ip fails and the pair made earlier stays
    // in use.
    run({"ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "auth0"});
    run({"ip", "link", "set", "wlan0", "up"});
    run({"ip", "link", "set", "auth0", "up"});
    // The first line for bob lists the outer methods; the one marked [2] holds for the exchange
    // inside the tunnel and carries the password. The client entry needs none, since its
    // certificate is the proof.
    put("/tmp/pki/users", "\"bob\" PEAP,TTLS,TLS\n\"bob\" MSCHAPV2,TTLS-PAP \"s3cret pass\" [2]\n\"client\" TLS\n", 0600);
    put("/tmp/auth.conf",
        "interface=auth0\ndriver=wired\nieee8021x=1\neap_server=1\neapol_version=2\n"
        "eap_user_file=/tmp/pki/users\nca_cert=/tmp/pki/ca.pem\nserver_cert=/tmp/pki/server.pem\n"
        "private_key=/tmp/pki/server.key\nctrl_interface=/tmp/auth-ctl\n",
        0600);
    Result r = run({"hostapd", "-B", "-P", "/tmp/auth.pid", "/tmp/auth.conf"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// The EAP state the supplicant on the generated file reaches.
std::string eap_state(int seconds) {
    run({"pkill", "-x", "wpa_supplicant"});
    start_authenticator();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Result r = run({"wpa_supplicant", "-B", "-Dwired", "-iwlan0", "-c", "/tmp/wlan0_wpa_supplicant.conf"});
    // EXPECT and not ASSERT, because a function that returns a string cannot use the fatal form.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string st;
    // With seconds = 10 this makes at most 100 polls with 100 ms between them. When the time runs
    // out, the last status is returned with neither SUCCESS nor FAILURE in it.
    for (int i = 0; i < seconds * 10; ++i) {
        st = run({"wpa_cli", "-p", "/var/run/wpa_supplicant", "-i", "wlan0", "status"}).out;
        if (st.find("EAP state=SUCCESS") != std::string::npos || st.find("EAP state=FAILURE") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return st;
}

// Each test starts with new certificates and the common station keys, adds its own EAP keys, has
// write_supplicant_file turn the store into the file, and then lets eap_state run both daemons on
// it.
class Eap : public ::testing::Test {
protected:
    void SetUp() override {
        make_pki();
        nvram_set("wlan0_ssid", "corp");
        nvram_set("wlan0_mode", "sta");
    }
    void TearDown() override {
        run({"pkill", "-x", "wpa_supplicant"});
        run({"pkill", "-x", "hostapd"});
    }
};

}  // namespace

TEST_F(Eap, PeapAndTtlsSucceedWithTheStoredCaAndFailWithAWrongPassword) {
    std::string ca = slurp("/tmp/pki/ca.pem");
    struct Case {
        const char *akm, *method;
    } cases[] = {{"peap wpa2", "PEAP"}, {"ttls 802.1x", "TTLS"}};
    for (const Case &c : cases) {
        // The method's first letter picks the key prefix, so PEAP reads wlan0_peap8021xuser and
        // TTLS wlan0_ttls8021xuser.
        std::string m = c.method[0] == 'P' ? "peap" : "ttls";
        nvram_set("wlan0_akm", c.akm);
        nvram_set(("wlan0_" + m + "8021xuser").c_str(), "bob");
        nvram_set(("wlan0_" + m + "8021xpasswd").c_str(), "s3cret pass");
        nvram_set(("wlan0_" + m + "8021xca").c_str(), ca.c_str());
        // The inner method has to agree with the TTLS-PAP entry for bob in the authenticator's
        // user file.
        if (m == "ttls") nvram_set("wlan0_ttls8021xphase2", "auth=PAP");
        ASSERT_TRUE(write_supplicant_file("wlan0", 0, false, nullptr));
        std::string st = eap_state(10);
        EXPECT_NE(st.find("EAP state=SUCCESS"), std::string::npos) << c.akm << "\n" << st;
        // 25 and 21 are the registered EAP type numbers of PEAP and TTLS. The user file allows bob
        // several outer methods, so success alone would not show that the one under test was used.
        EXPECT_NE(st.find(std::string("selectedMethod=") + std::to_string(c.method[0] == 'P' ? 25 : 21)),
                  std::string::npos)
            << st;
        // Only the password changes; the CA and the user stay, so the outcome turns on the inner
        // login.
        nvram_set(("wlan0_" + m + "8021xpasswd").c_str(), "wrong pass");
        ASSERT_TRUE(write_supplicant_file("wlan0", 0, false, nullptr));
        st = eap_state(10);
        EXPECT_EQ(st.find("EAP state=SUCCESS"), std::string::npos) << c.akm << "\n" << st;
        nvram_unset(("wlan0_" + m + "8021xca").c_str());
    }
}

TEST_F(Eap, TlsWithStoredCertificatesWrittenOwnerOnly) {
    nvram_set("wlan0_akm", "tls 802.1x");
    // This name must match the "client" entry of the user file, which allows TLS and nothing else.
    nvram_set("wlan0_tls8021xuser", "client");
    nvram_set("wlan0_tls8021xca", slurp("/tmp/pki/ca.pem").c_str());
    nvram_set("wlan0_tls8021xpem", slurp("/tmp/pki/client.pem").c_str());
    nvram_set("wlan0_tls8021xprv", slurp("/tmp/pki/client.key").c_str());
    ASSERT_TRUE(write_supplicant_file("wlan0", 0, false, nullptr));
    EXPECT_EQ(mode_of("/tmp/wlan0"), 0700);
    EXPECT_EQ(mode_of("/tmp/wlan0/user.prv"), 0600);
    std::string st = eap_state(10);
    EXPECT_NE(st.find("EAP state=SUCCESS"), std::string::npos) << st;
    // Another CA: the server's certificate is refused.
    must_shell("cd /tmp/pki && openssl req -x509 -newkey rsa:2048 -nodes -keyout o.key -out other.pem -days 2 "
               "-subj /CN=other 2>/dev/null");
    // The client certificate still comes from the CA that the authenticator knows, so only the
    // supplicant's check of the server can fail here.
    nvram_set("wlan0_tls8021xca", slurp("/tmp/pki/other.pem").c_str());
    ASSERT_TRUE(write_supplicant_file("wlan0", 0, false, nullptr));
    st = eap_state(10);
    EXPECT_EQ(st.find("EAP state=SUCCESS"), std::string::npos) << st;
}
