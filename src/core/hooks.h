#pragma once
// Stopping daemons and running the owner's scripts.

// Ends every process called name: SIGTERM, up to 2 s of waiting, then SIGKILL.
// 1 when such a process was running, 0 when none was. description is for the log.
int stop_daemon(const char *name, const char *description);

// Runs the selected scripts of one directory in name order. selector "K**" or
// "S**" selects executable K/S scripts (K10name); any other text is a suffix.
void run_dir_scripts(const char *directory, const char *selector);
// run_dir_scripts over the configuration directories, in their fixed order.
void run_config_scripts(const char *suffix);
extern const char *const config_script_dirs[7];

// Writes the script held in key to /tmp/.<key>, mode 0700.
void write_custom_script(const char *key);
// Writes key's value to path (newline-terminated, mode 0600). 0, or -1.
int write_key_file(const char *key, const char *path);

// Service operations.
void start_modules(void);
void stop_modules(void);
void start_modules_wait(void);
void start_run_rc_shutdown(void);
void stop_run_rc_shutdown(void);
void start_run_rc_startup(void);
void stop_run_rc_startup(void);
void start_run_rc_usb(void);
void stop_run_rc_usb(void);
