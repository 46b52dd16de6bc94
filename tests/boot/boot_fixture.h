#pragma once

#include <gtest/gtest.h>
// Presenting a board to the bring-up inside a test's sandbox: stubs for the
// programs that cannot run here, the board's description files, fixture
// EEPROM and LED files over /sys/devices/platform, the on-chip ports as veth
// pairs, and readers for what the kernel shows afterwards.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "support/testing.h"

namespace boot_test {

using namespace testing_support;

// ---- Stores before and after ------------------------------------------------
inline constexpr const char *UNSET = "<unset>";
using store = std::map<std::string, std::string>;

inline void load(const store &before) {
    for (auto &[k, v] : before) ASSERT_EQ(nvram_set(k.c_str(), v.c_str()), 0) << k;
}

// Every key of after holds its value (UNSET: the key is absent).
inline void expect_store(const store &after, const std::string &what) {
    for (auto &[k, v] : after) {
        const char *got = nvram_get(k.c_str());
        EXPECT_EQ(got ? std::string(got) : std::string(UNSET), v) << what << ": " << k;
    }
}

// The persistent image holds the record key=value.
inline bool image_holds(const std::string &pair) {
    return slurp("/nvram/nvram.img").find(pair + std::string(1, '\0')) != std::string::npos;
}

// The recording stub lies beside the built service program, which the
// sandbox links as /sbin/service.
inline std::string stub_binary() {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/sbin/service", ec);
    if (ec) return {};
    return (target.parent_path() / "stub").string();
}

// Puts the recording stub at path (/.sandbox/stubs/<base name>.log records
// each call); status: its exit status.
inline void install_stub(const std::string &path, int status = 0) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    std::filesystem::copy_file(stub_binary(), path);
    chmod(path.c_str(), 0755);
    std::string name = std::filesystem::path(path).filename().string();
    std::filesystem::create_directories("/.sandbox/stubs");
    if (status != 0) put("/.sandbox/stubs/" + name + ".status", std::to_string(status));
}

// A program of the test's own: a shell script.
inline void install_script(const std::string &path, const std::string &body) {
    put(path, "#!/bin/sh\n" + body, 0755);
}

// The programs of the board that a test must never run for real.
inline void install_board_stubs() {
    for (const char *p : {"/usr/local/sbin/ledtool", "/usr/local/sbin/setmac", "/usr/local/sbin/resetbutton",
                          "/usr/local/sbin/watchdog", "/usr/local/sbin/insmod", "/usr/local/sbin/rmmod",
                          "/usr/local/sbin/hwclock", "/sbin/mtd", "/usr/sbin/convertnvram"})
        install_stub(p);
    // No driver loads here: every modprobe fails, as on a kernel without them.
    install_stub("/usr/local/sbin/modprobe", 1);
}

inline void write_board(int id, const std::string &name) {
    put("/etc/board/id", std::to_string(id) + "\n");
    put("/etc/board/name", name + "\n");
}

// A tmpfs over /sys/devices/platform, for fixture EEPROM and LED files.
inline bool mount_platform_fixture() {
    return mount("fixture", "/sys/devices/platform", "tmpfs", 0, "mode=0755") == 0;
}

inline const char *EEPROM_FIXTURE = "/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0051/eeprom";

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

inline bool add_veth(const std::string &name) {
    return run({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "-peer"}).status == 0;
}

// A field of the `ip -j link show` object of an interface.
inline std::string link_json(const std::string &ifname) { return run({"ip", "-j", "link", "show", ifname}).out; }

inline std::string json_string(const std::string &json, const std::string &field) {
    std::string key = "\"" + field + "\":\"";
    auto pos = json.find(key);
    if (pos == std::string::npos) return {};
    pos += key.size();
    return json.substr(pos, json.find('"', pos) - pos);
}

inline bool link_is_up(const std::string &ifname) {
    std::string json = link_json(ifname);
    auto flags = json.find("\"flags\":[");
    if (flags == std::string::npos) return false;
    std::string list = json.substr(flags, json.find(']', flags) - flags);
    return list.find("\"UP\"") != std::string::npos;
}

// The bridge a port is attached to in the kernel, or "".
inline std::string bridge_of_port(const std::string &port) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/sys/class/net/" + port + "/master", ec);
    return ec ? std::string() : target.filename().string();
}

struct mount_entry {
    std::string target, fstype, options, super_options;
};

// /proc/self/mountinfo, the last mount on each target winning.
inline std::map<std::string, mount_entry> mounts() {
    std::map<std::string, mount_entry> out;
    for (const std::string &line : lines(slurp("/proc/self/mountinfo"))) {
        std::istringstream in(line);
        std::string id, parent, dev, root, target, options, field;
        in >> id >> parent >> dev >> root >> target >> options;
        while (in >> field && field != "-") {}
        mount_entry m;
        m.target = target;
        m.options = options;
        std::string source;
        in >> m.fstype >> source >> m.super_options;
        out[target] = m;
    }
    return out;
}

// The store as another process sees it.
inline std::string nvram_tool_get(const std::string &key) {
    Result r = run({"nvram", "get", key});
    if (r.status != 0) return "<unset>";
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

inline void nvram_tool_set(const std::string &key, const std::string &value) {
    run({"nvram", "set", key + "=" + value});
}

// The debug trace lines of one sequence ("init_start: start_lan" -> "start_lan").
inline std::vector<std::string> trace_of(const std::string &sequence) {
    std::vector<std::string> out;
    std::string prefix = "service: " + sequence + ": ";
    for (const std::string &line : log_lines())
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

inline std::map<std::string, std::string> DEBUG3 = {{"VX_DEBUG", "3"}};

}  // namespace boot_test
