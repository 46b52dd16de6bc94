#pragma once
// Routines shared by the files of the system bring-up.

#include <string>

// ---- Drivers (drivers.cpp) ---------------------------------------------------
// The candidate tables, ended by a null entry.
extern const char *const PCI_NET_DRIVERS[];
extern const char *const USB_NET_DRIVERS[];
// True when name is a module of the table.
bool in_driver_table(const char *const *table, const char *name);
// Loads the network drivers the hardware needs: the remembered list when the
// device list's digest did not change, otherwise a probe of every candidate.
// True when a driver list was loaded or a driver was found.
bool probe_net_drivers(const char *source, const char *digest_key, const char *list_key,
                       const char *const *table, bool use_insmod);
bool detect_pci_drivers(void);
bool detect_usb_drivers(void);

// ---- Boot (boot.cpp) ---------------------------------------------------------
void apply_net_tuning(void);
void set_led_trigger(int phy, int led);
// The board's name: VX_BOARD when the store has one, else the board layer's.
std::string board_name(void);

// ---- Kernel settings from the store (sysctl.cpp) -------------------------------
// Calls cb for every kernel setting under /proc/sys that can be written:
// its directory, the store key that holds a value for it (the path below
// /proc/sys with "." for "/", as net.ipv4.tcp_syn_retries), its file name,
// and mode (0 configure, 1 clean up).
using sysctl_entry_fn = void (*)(const char *dir, const char *key, const char *file, int mode);
void sysctl_apply(int mode, sysctl_entry_fn cb);
// mode 0 over the stored keys only (no walk of /proc/sys).
void sysctl_apply_stored(sysctl_entry_fn cb);
void write_sysctl_value(const char *dir, const char *key, const char *file, int mode);

// ---- Accounts (sysfiles.cpp) ---------------------------------------------------
// The md5-crypt hash of text with a fresh random salt, "" on failure.
std::string zencrypt(const char *text);
// The work of mkfiles: 0, or nonzero when an account file was not written.
int make_system_files(void);

// ---- Migration (migration.cpp) -------------------------------------------------
// A port's VLAN list of the old layout with its flag numbers (16-31) as the
// flag codes of the new one.
std::string port_flag_codes(const char *value);

// ---- Defaults (defaults.cpp) -----------------------------------------------------
// Clears the store and writes the defaults table and the interface names.
void write_default_store(void);
