#pragma once
// Access restrictions and their schedules: the grp_N and advgrp_N chains and
// the lan2wan jumps, written after the FORWARD chain.

#include "firewall/ruleset.h"

// The restriction groups and their schedule; ends with the port triggers.
void restriction_group_rules(const fw_run &run);
