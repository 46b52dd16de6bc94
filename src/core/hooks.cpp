// Stopping daemons by name, and the owner's scripts: script directories,
// scripts kept in the store, and the services that run them.

#include "core/hooks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/board.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

// Where the owner keeps scripts, searched in this order.
const char *const config_script_dirs[7] = {
    "/etc/config",
    "/jffs/etc/config",
    "/mmc/etc/config",
    "/tmp/etc/config",
    "/usr/local/etc/config",
    "/sd/etc/config",
    "/opt/etc/init.d",
};

namespace {

// A daemon gets this many lookups, with a pause between two of them, to go
// away after SIGTERM: 20 pauses of 100 ms, 2 seconds in all.
constexpr int STOP_LOOKUPS = 21;
constexpr useconds_t STOP_PAUSE_US = 100000;

// Script paths are formed in a buffer of this size. A name that would not fit
// is skipped: running a cut path could run some other file.
constexpr std::size_t SCRIPT_PATH_SIZE = 128;
constexpr std::size_t CUSTOM_SCRIPT_PATH_SIZE = 100;

bool form_path(char (&buf)[SCRIPT_PATH_SIZE], const char *directory, const char *name) {
    int n = std::snprintf(buf, sizeof buf, "%s/%s", directory, name);
    return n >= 0 && static_cast<std::size_t>(n) < sizeof buf;
}

// "K**" and "S**": names of at least four characters that begin with the
// letter and whose leading run of the letter and digits is exactly three long
// (K10name, S45name).
bool is_start_kill_selector(std::string_view selector) { return selector == "K**" || selector == "S**"; }

bool start_kill_selects(const char *name, char letter) {
    if (name[0] != letter || std::strlen(name) < 4) return false;
    const char set[] = {letter, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '\0'};
    return std::strspn(name, set) == 3;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "/tmp/.<key>", or false when it would not fit.
bool custom_script_path(char (&buf)[CUSTOM_SCRIPT_PATH_SIZE], const char *key) {
    int n = std::snprintf(buf, sizeof buf, "/tmp/.%s", key);
    return n >= 0 && static_cast<std::size_t>(n) < sizeof buf;
}

// A generated script is run only when it is a regular file of our own that
// nobody else can write: never through a link, never a file someone else put
// into /tmp under that name.
bool is_own_script(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int stop_daemon(const char *name, const char *description) {
    if (nvram_matchi("console_debug", 1)) vx_loginfo(name, "%s trying to stop", description);
    if (pidof(name) <= 0) return 0;
    killall(name, SIGTERM);
    for (int lookup = 1; pidof(name) > 0 && lookup < STOP_LOOKUPS; ++lookup) usleep(STOP_PAUSE_US);
    if (pidof(name) > 0) {
        vx_loginfo(name, "%s hanging, send SIGKILL", description);
        killall(name, SIGKILL);
    }
    vx_loginfo(name, "%s successfully stopped", description);
    return 1;
}

void run_dir_scripts(const char *directory, const char *selector) {
    struct dirent **entries = nullptr;
    int count = scandir(directory, &entries, nullptr, alphasort);
    if (count < 0) return;
    const bool start_kill = is_start_kill_selector(selector);
    for (int i = 0; i < count; ++i) {
        const char *name = entries[i]->d_name;
        char path[SCRIPT_PATH_SIZE];
        if (start_kill) {
            struct stat st;
            if (start_kill_selects(name, selector[0]) && form_path(path, directory, name) &&
                stat(path, &st) == 0 && (st.st_mode & S_IXUSR))
                eval_va_silence(path, nullptr);
        } else if (ends_with(name, selector) && form_path(path, directory, name)) {
            // Run whatever its mode: a script the owner did not make
            // executable is read by the shell.
            struct stat st;
            if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IXUSR))
                eval_va_silence("/bin/sh", path, nullptr);
            else
                eval_va_silence(path, nullptr);
        }
        std::free(entries[i]);
    }
    std::free(entries);
}

void run_config_scripts(const char *suffix) {
    for (const char *directory : config_script_dirs) run_dir_scripts(directory, suffix);
}

void write_custom_script(const char *key) {
    const char *value = nvram_safe_get(key);
    if (!*value) return;
    char path[CUSTOM_SCRIPT_PATH_SIZE];
    if (!custom_script_path(path, key)) return;
    std::string script;
    if (std::strlen(value) < 3 || std::strncmp(value, "#!", 2) != 0) script = "#!/bin/sh\n";
    for (const char *c = value; *c; ++c)
        if (*c != '\r') script += *c;
    // A script that could not be written must not leave the previous one to run.
    if (write_file(path, script, MODE_SCRIPT) != 0) unlink(path);
}

int write_key_file(const char *key, const char *path) {
    std::string content = nvram_safe_get(key);
    if (content.empty()) return -1;
    if (content.back() != '\n') content += '\n';
    return write_file(path, content, MODE_SECRET) == 0 ? 0 : -1;
}

void start_run_rc_startup(void) {
    write_custom_script("rc_startup");
    if (is_own_script("/tmp/.rc_startup")) eval_va("/tmp/.rc_startup", nullptr);
    run_dir_scripts("/opt/etc/init.d", "S**");
}

void stop_run_rc_startup(void) {}

void start_run_rc_shutdown(void) {
    led_control(LED_DIAG, LED_OFF);
    run_config_scripts("K**");
    write_custom_script("rc_shutdown");
    if (is_own_script("/tmp/.rc_shutdown")) eval_va("/tmp/.rc_shutdown", nullptr);
}

void stop_run_rc_shutdown(void) {}

void start_run_rc_usb(void) {
    write_custom_script("rc_usb");
    if (is_own_script("/tmp/.rc_usb"))
        eval_va("/tmp/.rc_usb", nvram_safe_get("usb_reason"), nvram_safe_get("usb_dev"), nullptr);
    nvram_unset("usb_reason");
    nvram_unset("usb_dev");
}

void stop_run_rc_usb(void) {}

void start_modules(void) { run_config_scripts(".startup"); }

void stop_modules(void) {}

void start_modules_wait(void) {
    for (const char *rcs : {"/etc/init.d/rcS", "/opt/etc/init.d/rcS", "/jffs/etc/init.d/rcS", "/mmc/etc/init.d/rcS"})
        eval_va(rcs, nullptr);
    start_modules();
    // Kept for the owner's own use; it is not run here.
    const char *custom = nvram_safe_get("rc_custom");
    if (*custom) write_file("/tmp/.rc_custom", custom, MODE_SCRIPT);
    start_run_rc_startup();
}
