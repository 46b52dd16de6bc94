#!/bin/bash
# The main job of `make run`: the router's LAN and WAN brought up in the
# virtual router lab (see lab.sh), inside a sandbox, and the tour of what the
# router does (demo.sh); nothing is left behind.
#
#   run.sh [BIN_DIR] [--shell]   --shell keeps the lab up and opens a shell in it
set -euo pipefail
bin=$(readlink -f "${1:-build/bin}")
shift || true
exec "$bin/sandbox" --bin "$bin" -- bash "$(dirname "$(readlink -f "$0")")/demo.sh" "$@"
