#pragma once

// System bring-up: boot sequence, defaults and migration, modules and drivers, system files.
// Service operations of this subsystem, referenced by the service table.

// Boot sequence
void start_crashtest(void);
void start_devinit(void);
void start_devinit_arch(void);
void start_hostname(void);
void start_init_restart(void);
void start_init_start(void);
void start_init_stop(void);
void start_overclocking(void);
void start_post_sysinit(void);
void start_resetbutton(void);
void stop_resetbutton(void);
void start_sysctl_cleanup(void);
void start_sysctl_config(void);
void start_sysinit(void);
void start_watchdog(void);
void stop_watchdog(void);

// Defaults and configuration migration
void start_check_bootfails(void);
void start_defaults(void);
void start_nvram(void);
void start_reset_bootfails(void);
void start_restore_defaults(void);

// Kernel modules and drivers
void start_detectdrivers(void);
void start_drivers(void);
void stop_drivers(void);
void start_drivers_net(void);
void start_pppmodules(void);
void stop_pppmodules(void);
void start_vpn_modules(void);
void stop_vpn_modules(void);

// System files, passwords and hotplug
void start_hotplug_net(void);
void stop_hotplug_net(void);
void start_mkfiles(void);
int setpasswd_main(int argc, char *argv[]);
int setuserpasswd_main(int argc, char *argv[]);
