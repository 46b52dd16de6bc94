#pragma once
// Access restrictions and their schedules: the grp_N and advgrp_N chains and
// the lan2wan jumps, written after the FORWARD chain; the schedule flags in
// /tmp/.rule, the cron lines in /tmp/crontab, and the run-time switch of a
// rule's jump (filter add|del N from cron, filtersync).

#include <string>
#include <string_view>
#include <vector>

#include "firewall/ruleset.h"

inline constexpr const char *RULE_FLAGS_PATH = "/tmp/.rule";
inline constexpr const char *RULE_CRONTAB_PATH = "/tmp/crontab";
inline constexpr int RESTRICTION_RULES = 20;

// The restriction groups and their schedule; ends with the port triggers.
void restriction_group_rules(const fw_run &run);

// ---- Schedules ---------------------------------------------------------------
// The time the schedules are decided at: hour * 100 + minute of the local
// time, and the weekday (0 Sunday).
struct schedule_time {
    int hhmm = 0;
    int wday = 0;
};
// The one clock of the schedule code: schedule_clock_source, the local time
// now unless a test has set another source.
schedule_time schedule_clock(void);
schedule_time local_schedule_time(void);
extern schedule_time (*schedule_clock_source)(void);

// 0 not in force, 1 always (no schedule, or an all-day, all-week one), 2 in
// force by its time window; for a rule that does not exist, 0.
int schedule_state(int n, const schedule_time &now);
bool day_in_list(std::string_view days, int wday);
bool time_in_window(int start_hour, int start_min, int end_hour, int end_min, int hhmm);

// A schedule "h:m h:m days" taken apart and checked (hours 0..23, minutes
// 0..59, days from "0123456-,").
struct schedule {
    int start_hour = 0, start_min = 0, end_hour = 0, end_min = 0;
    std::string days;
};
bool parse_schedule(std::string_view text, schedule &out);

// ---- Service definitions ---------------------------------------------------------
struct filter_service {
    std::string name, proto, ports;
};
// The services a restriction can block: the built-in list, then those of the
// store (filter_services, the same tagged form).
std::vector<filter_service> get_filter_services(void);
// Definitions "$NAME:nnn:<name>$PROT:nnn:<proto>$PORT:nnn:<ports>" separated
// by "<&nbsp;>"; a definition whose lengths do not fit its text is left out.
std::vector<filter_service> parse_filter_services(std::string_view text);

// A tag's value in a tagged text ("$STAT:1$IF:br0$..."): from after the tag
// to the next "$", at most max characters; "" when the tag is absent.
std::string find_match_pattern(std::string_view text, std::string_view tag, std::size_t max);

// ---- Run time ------------------------------------------------------------------------
// Sets flag n of /tmp/.rule to value; the number of rules below n flagged 1,
// or -1 when the file cannot be read or written.
int rule_flags_update(int value, int n);
// Adds (1) or removes (0) the jump from lan2wan to grp_n, under the firewall
// lock, keeping the jumps in rule-number order.
void switch_rule_group(int add, int n);
