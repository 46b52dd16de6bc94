#pragma once
// Helpers of the OpenVPN tests: a test PKI made with openssl (EC keys, a CA,
// a server and a client certificate), the firmware's shell environment the
// route scripts expect (busybox sh as /bin/sh, get_wanface, brctl on the
// default PATH: openvpn runs its scripts without one), and a
// peer openvpn under a name of its own (the router stops its daemons by
// name).

#include <string>
#include <vector>

#include "lab/lab.h"
#include "platform/nvram.h"
#include "support/testing.h"

namespace ovpntest {

using namespace testing_support;

inline const std::string PKI = "/run/pki";

inline bool make_pki() {
    auto r = shell(
        "set -e; mkdir -p /run/pki; cd /run/pki\n"
        "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
        "openssl req -x509 $ec -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca 2>/dev/null\n"
        "printf 'keyUsage=digitalSignature,keyAgreement\\nextendedKeyUsage=serverAuth\\n' > server.ext\n"
        "printf 'keyUsage=digitalSignature,keyAgreement\\nextendedKeyUsage=clientAuth\\n' > client.ext\n"
        "for n in server client; do\n"
        "  openssl req $ec -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null\n"
        "  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 "
        "-extfile $n.ext 2>/dev/null\n"
        "done\n");
    return r.status == 0;
}

// What the router's scripts call: the firmware's shell and commands.
inline void firmware_shell() {
    shell("ln -sf /bin/busybox /bin/sh\n"
          "printf '#!/bin/sh\\nexec service get_wanface main\\n' > /usr/sbin/get_wanface\n"
          "printf '#!/bin/sh\\ncase $1 in addif) exec ip link set \"$3\" master \"$2\";; "
          "delif) exec ip link set \"$3\" nomaster;; esac\\n' > /usr/sbin/brctl\n"
          "chmod 755 /usr/sbin/get_wanface /usr/sbin/brctl\n");
}

// A copy of openvpn called openvpn-peer.
inline std::string peer_openvpn() {
    shell("cp /usr/sbin/openvpn /run/pki/openvpn-peer");
    return "/run/pki/openvpn-peer";
}

// Starts the peer openvpn in ns with the configuration text; true once its
// log says the tunnel is up or it is listening (a server), within seconds.
inline bool start_peer(const std::string &ns, const std::string &name, const std::string &conf) {
    std::string path = PKI + "/" + name + ".conf", log = PKI + "/" + name + ".log";
    put(path, conf + "log " + log + "\nwritepid " + PKI + "/" + name + ".pid\ndaemon\n");
    auto r = lab::run_in(ns, {peer_openvpn(), "--config", path});
    return r.status == 0;
}

inline std::string peer_log(const std::string &name) { return slurp(PKI + "/" + name + ".log"); }

inline void store_pem(const char *key, const std::string &file) { nvram_set(key, slurp(PKI + "/" + file).c_str()); }

inline bool log_has(const std::string &text) {
    for (auto &l : log_lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace ovpntest
