#!/bin/bash
# The main job of `make run`: the service control program at work, in a
# sandbox over a fresh store. Nothing here touches the host.
set -euo pipefail
bin=$(readlink -f "${1:-build/bin}")
exec "$bin/sandbox" --bin "$bin" -- bash "$(dirname "$(readlink -f "$0")")/inside.sh"
