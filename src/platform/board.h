#pragma once
// The board: LEDs and the crash-report hook.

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
