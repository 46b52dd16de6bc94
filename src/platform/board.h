#pragma once
// The board: LEDs, the crash-report hook, the board's identity, its EEPROM,
// flash partitions, GPIO lines, clock and radios, and digests of its device
// lists.

#include <cstddef>
#include <cstdint>
#include <string>

// LED numbers and actions passed to led_control.
enum {
    LED_POWER = 0,
    LED_DIAG = 1,
    LED_DMZ = 2,
    LED_CONNECTED = 3,
    LED_BRIDGE = 4,
    LED_VPN = 5,
    LED_SES = 6,
    LED_SES2 = 7,
    LED_WLAN0 = 8,
    LED_WLAN1 = 9,
    LED_WLAN2 = 10,
    LED_USB = 11,
    LED_USB1 = 12,
    LED_SEC0 = 13,
    LED_SEC1 = 14,
    LED_WPS = 15,
    LED_WLAN = 16,
    LED_WLAN_1 = 17,
    LED_WLAN_2 = 18,
};
enum { LED_OFF = 0, LED_ON = 1, LED_FLASH = 2 };

// Sets an LED of the board. The board's LEDs are the entries of
// /sys/class/leds; the map from numbers to their names is the board's
// (BOARD_LED_MAP, see board.cpp). On and off write the brightness (on: the
// LED's max_brightness, else 1), flash sets the "timer" trigger. Unknown LEDs,
// LEDs the board lacks and unknown actions are ignored. Returns 0 when an LED
// was set, -1 otherwise.
int led_control(int led, int action);

// Where the LEDs are: "/sys/class/leds", unless the environment variable
// BOARD_LED_DIR names another directory. The sandbox's /sys is the real sysfs,
// so tests point BOARD_LED_DIR at a fixture directory of LED files.
const char *board_led_dir(void);
// The sysfs name of LED number led, or null for a number outside the map.
const char *board_led_name(int led);

// Crash reports. airbag_init installs handlers for the fatal signals (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) on an alternate stack; a crash writes one
// report, the line
//   service crashed: signal N (NAME) at address 0x..., post info: TEXT
// and a backtrace, to standard error and appended to AIRBAG_REPORT_PATH (the
// system log is not safe to use from a signal handler), then ends the process
// with the same signal. airbag_init does no file I/O and may run at every
// invocation. The post info text is cut to 63 characters.
inline constexpr const char *AIRBAG_REPORT_PATH = "/tmp/airbag.log";
void airbag_init(void);
void airbag_setpostinfo(const char *text);
const char *airbag_getpostinfo(void);

// The board's identity. The board layer describes the hardware in files
// under BOARD_DIR, written by the image build for its board (and by tests to
// present one): "id" holds the board number, "name" its name. A missing or
// unreadable file gives board number 0 (a generic board) and name "".
inline constexpr const char *BOARD_DIR = "/etc/board";
int getRouterBrand(void);
const char *getBoardName(void);

// How a board is presented (on the router by the image build, in tests by
// fixture files at the same paths inside the sandbox):
//   /etc/board/id, /etc/board/name  the board number and name (above)
//   /etc/board/hwtype               the chip type number of check_hw_type
//   /etc/board/now_boot             "1": check_now_boot is true
//   /etc/board/wifi_pass            the Wi-Fi passphrase of the board's label
//                                   (setWifiPass)
//   /proc/mtd                       the flash partition table; a kernel that
//                                   exports none reads /etc/board/mtd, a copy
//                                   in the same format
//   /dev/mtdblock/<n>               the flash partitions themselves
//   BOARD_EEPROM_PATHS              the I2C EEPROM (sysfs; a test mounts a
//                                   fixture directory over /sys/devices/platform)
//   /sys/class/gpio                 GPIO lines
//   /sys/class/ieee80211            the radios (wireless phys)

// The board's chip type (0 when the board does not say) and the
// boot-loader flag that turns port priorities off.
int check_hw_type(void);
bool check_now_boot(void);

// ---- Flash --------------------------------------------------------------------
// The number of the flash partition called name ("RedBoot", "nvram", "oops"),
// or -1 when the board has none of that name. Lines of the table look like
//   mtd3: 00020000 00010000 "nvram"
inline constexpr const char *MTD_TABLE_PATH = "/proc/mtd";
int getMTD(const char *name);
// "/dev/mtdblock/<n>", the block device of partition n.
std::string mtd_block_path(int n);

// Reads exactly n bytes at offset of a file or device into buf: true when all
// n bytes were read.
bool board_read_at(const char *path, long offset, void *buf, std::size_t n);
// A 32-bit big-endian word, whatever the byte order of the processor.
inline std::uint32_t read_be32(const unsigned char *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// ---- EEPROM -------------------------------------------------------------------
// The I2C EEPROM that holds the Ethernet MAC addresses, where the kernel
// shows it (the first path that opens is used).
inline constexpr const char *BOARD_EEPROM_PATHS[] = {
    "/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0051/eeprom",
    "/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0051/eeprom",
};
// Reads the first n bytes of the EEPROM: true when all n were read.
bool board_read_eeprom(unsigned char *buf, std::size_t n);
// "XX:XX:XX:XX:XX:XX" (upper case) of six bytes.
std::string format_mac(const unsigned char *mac);
// True for six bytes that are a usable interface address: not all zeros, not
// all ones (a blank EEPROM), not a multicast address.
bool usable_mac(const unsigned char *mac);

// ---- GPIO ---------------------------------------------------------------------
// Lines of the kernel's GPIO class (/sys/class/gpio/gpio<n>), exported on
// first use. get_gpio gives 0 or 1, or -1 when the line cannot be read;
// set_gpio makes the line an output with the value (0 or 1): 0, or -1.
inline constexpr const char *GPIO_DIR = "/sys/class/gpio";
int get_gpio(int gpio);
int set_gpio(int gpio, int value);

// ---- Clock --------------------------------------------------------------------
// Sets the system clock (seconds since the epoch): 0, or -1 with errno set
// (EPERM without the right to set the clock).
int set_system_clock(long seconds);

// ---- Radios -------------------------------------------------------------------
// The number of radios: the wireless phys the kernel lists in
// /sys/class/ieee80211 (0 when there is none).
inline constexpr const char *RADIO_CLASS_DIR = "/sys/class/ieee80211";
int getdevicecount(void);
// After a factory reset: the board's own Wi-Fi passphrase (BOARD_DIR
// "/wifi_pass", one line) becomes the pre-shared key wlan<i>_wpa_psk of every
// radio. A board without one keeps the defaults; a text that is no WPA
// passphrase (8 to 63 printable characters, or 64 hexadecimal digits) is
// logged and not used. Returns the number of radios given the key.
int setWifiPass(void);

// ---- Digests ------------------------------------------------------------------
// A stable digest of a text or of a file's contents, as at most 39
// characters, used to tell whether a device list changed since it was last
// seen (not a cryptographic hash). The result is written into buf (size
// bytes, at least 40) and returned; null when buf is too small or the file
// cannot be read.
inline constexpr std::size_t DIGEST_SIZE = 40;
char *hash_string(const char *text, char *buf, std::size_t size);
char *hash_file_string(const char *path, char *buf, std::size_t size);
