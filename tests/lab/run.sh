#!/bin/bash
# The main job of `make run`: the router's LAN and WAN brought up in the
# virtual router lab (see lab.sh), inside a sandbox; nothing is left behind.
set -euo pipefail
bin=$(readlink -f "${1:-build/bin}")
exec "$bin/sandbox" --bin "$bin" -- bash "$(dirname "$(readlink -f "$0")")/demo.sh"
