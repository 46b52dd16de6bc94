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
// (BOARD_LED_MAP, see board.cpp). Unknown LEDs are ignored. Returns 0 when an
// LED was set.
int led_control(int led, int action);

// Crash reports. airbag_init installs handlers for the fatal signals; a crash
// writes one report (signal, fault address, the post info text and a
// backtrace) to standard error, to the system log and to AIRBAG_REPORT_PATH,
// then ends the process with the same signal.
inline constexpr const char *AIRBAG_REPORT_PATH = "/tmp/airbag.log";
void airbag_init(void);
void airbag_setpostinfo(const char *text);
const char *airbag_getpostinfo(void);
