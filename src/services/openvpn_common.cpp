// What the OpenVPN client and server share: key files, value checks, the
// unsupported-option list of the installed openvpn, the management password
// and the daemon start.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/openvpn.h"

namespace {
constexpr const char *TAG = "openvpn";
}

// The firmware's openvpn carries an obfuscation patch ("scramble"); Debian's
// openvpn refuses the option ("Options error: Unrecognized option"), which
// would keep the daemon from starting at all. Only these options are dropped.
const char *const openvpn_unsupported_options[] = {"scramble", nullptr};

std::string openvpn_strip_unsupported(std::string_view conf) {
    std::string out;
    std::size_t pos = 0;
    while (pos < conf.size()) {
        std::size_t end = conf.find('\n', pos);
        std::size_t next = end == std::string_view::npos ? conf.size() : end + 1;
        std::string_view line = conf.substr(pos, next - pos);
        std::string_view word = line.substr(0, line.find_first_of(" \t\r\n"));
        bool drop = false;
        for (const char *const *o = openvpn_unsupported_options; *o; ++o)
            if (word == *o) drop = true;
        if (drop) vx_loginfo(TAG, "option %s is not supported by this openvpn; left out", std::string(word).c_str());
        else out.append(line);
        pos = next;
    }
    return out;
}

bool openvpn_pem_ok(std::string_view text) {
    std::size_t begin = text.find("-----BEGIN ");
    if (begin == std::string_view::npos) return false;
    if (text.substr(0, begin).find_first_not_of(" \t\r\n") != std::string_view::npos) return false;
    std::size_t label_end = text.find("-----", begin + 11);
    if (label_end == std::string_view::npos) return false;
    std::string end_line = "-----END " + std::string(text.substr(begin + 11, label_end - begin - 11)) + "-----";
    return text.find(end_line, label_end) != std::string_view::npos && text.find('\0') == std::string_view::npos;
}

bool openvpn_word_ok(std::string_view value) {
    if (value.empty() || value.size() > 255) return false;
    for (unsigned char c : value)
        if (c <= ' ' || c >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#' || c == ';') return false;
    return true;
}

std::string openvpn_word(const char *key) {
    const char *v = nvram_safe_get(key);
    if (openvpn_word_ok(v)) return v;
    if (*v) vx_loginfo(TAG, "%s: \"%s\" is not a single word; left out", key, loggable(v).c_str());
    return {};
}

void openvpn_write_key(const char *key, const char *path, bool pem) {
    const char *v = nvram_safe_get(key);
    if (!*v) {
        unlink(path);
        return;
    }
    if (pem && !openvpn_pem_ok(v)) {
        vx_loginfo(TAG, "%s does not hold PEM text; %s not written", key, path);
        unlink(path);
        return;
    }
    write_nvram(path, key);  // mode 0600
}

std::string openvpn_data_ciphers(const char *prefix) {
    char buf[128] = "";
    for (int i = 1; i <= 3; ++i) {
        std::string key = strprintf("%s_dc%d", prefix, i);
        std::string v = openvpn_word(key.c_str());
        if (v.empty()) continue;
        if (i > 1 && *buf) vx_strncat(buf, sizeof buf, ":");
        vx_strncat(buf, sizeof buf, v.c_str());
    }
    return buf;
}

std::string openvpn_compress_line(const char *key) {
    const char *v = nvram_safe_get(key);
    std::string_view s = v;
    if (s == "off") return {};
    if (s == "compress lz4" || s == "compress lz4-v2" || s == "compress") return std::string(s) + "\n";
    if (!s.empty() && !openvpn_word_ok(s)) {
        vx_loginfo(TAG, "%s: \"%s\" is not a single word; left out", key, loggable(v).c_str());
        return {};
    }
    return "comp-lzo " + std::string(s) + "\n";
}

std::string openvpn_management_line(const char *dir, int port) {
    // Any local process could drive the daemon through an open management
    // port: it takes a password, fresh at every start, readable by root only.
    unsigned char raw[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool got = fd >= 0 && read(fd, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw);
    if (fd >= 0) close(fd);
    std::string pw;
    for (unsigned char c : raw) pw += strprintf("%02x", c);
    std::string path = std::string(dir) + "/mgmt.pw";
    if (!got || write_file(path.c_str(), pw + "\n", MODE_SECRET) != 0) {
        vx_loginfo(TAG, "no management password could be made; management interface off");
        return {};
    }
    return strprintf("management 127.0.0.1 %d %s\n", port, path.c_str());
}

int run_openvpn(const char *program, const char *dir) {
    std::string conf = strprintf("/tmp/%s/openvpn.conf", dir);
    int rc;
    if (nvram_matchi("use_crypto", 1)) {
        insmod("cryptodev");
        rc = eval_va(program, "--config", conf.c_str(), "--daemon", "--engine", "devcrypto", nullptr);
    } else {
        rmmod("cryptodev");
        rc = eval_va(program, "--config", conf.c_str(), "--daemon", nullptr);
    }
    vx_logstart(TAG, rc);
    return rc;
}

void flush_vpn_policy_table(void) {
    eval_va_silence("ip", "route", "flush", "table", "10", nullptr);
    for (int i = 0; i < 1000; ++i)
        if (eval_va_silence("ip", "rule", "delete", "from", "0/0", "to", "0/0", "table", "10", nullptr) != 0) break;
}

// The delete-then-insert pairs of a firewall script are not atomic: two runs
// at once (the route script of a new tunnel and a firewall rebuild) can leave
// a rule twice, and the stop removes only one. Both runs take the lock file
// in the VPN's own private directory.
std::string openvpn_fw_script_line(const char *script, const char *lock) {
    return strprintf("if command -v flock >/dev/null 2>&1; then flock %s %s; else %s; fi\n", lock, script, script);
}

void openvpn_run_fw_script(const char *script, const char *lock) {
    int fd = open(lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        fd = -1;
    }
    eval_va(script, nullptr);
    if (fd >= 0) close(fd);
}
