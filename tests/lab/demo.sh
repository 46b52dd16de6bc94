#!/bin/bash
# Runs inside the sandbox (see run.sh): the lab up, the router's boot steps
# for the LAN, its daemons and the WAN, then the tour: a few lines on what
# the router does for its LAN client and against the ISP.
#
#   demo.sh [--shell]    --shell: keep the lab up afterwards and open a shell
#                        in it (the router's namespace)
#
# The tour is the files tests/lab/tour/*.sh, sourced in the order of their
# names after the boot steps. A file adds its lines with the helpers below:
#   section TITLE        a heading
#   ok TEXT / fail TEXT  one line of what was seen (fail makes `make run` fail)
#   note TEXT            a line that is neither
#   lab ARGS...          tests/lab/lab.sh (run-in, fetch, connects, lan-lease, ...)
# and may read WAN (the router's WAN address) and LAN_IP (its LAN address).
# A file that needs a feature the lab's kernel lacks checks for it and says
# so (note) instead of failing.
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
lab() { bash "$here/lab.sh" "$@"; }
errs=/run/lab-service.err
failed=0

section() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
ok() { printf '  \033[32mok\033[0m    %s\n' "$*"; }
fail() { printf '  \033[31mFAIL\033[0m  %s\n' "$*"; failed=$((failed + 1)); }
note() { printf '  ..    %s\n' "$*"; }
# A boot step of the router; its complaints are kept for the last section.
step() { "$@" > /dev/null 2>> "$errs"; }

shell=0
[[ "${1:-}" == --shell ]] && shell=1

section "the lab: LAN client (lan) -- ixp0 [router] ixp1 -- ISP (isp: DHCP and DNS server, web server)"
lab up || exit 1
lab defaults
started=$EPOCHREALTIME
step service lan start
step startservices
step service wan_boot start
if lab wait-wan 15 2> /dev/null; then
    ok "boot steps lan start, startservices, wan_boot start: the WAN came up in $(awk -v a="$started" \
        -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
else
    fail "boot steps lan start, startservices, wan_boot start: the WAN did not come up (wanup=$(nvram get wanup))"
fi
WAN=$(nvram get wan_ipaddr 2> /dev/null)
LAN_IP=$(nvram get lan_ipaddr 2> /dev/null)

for f in "$here"/tour/*.sh; do
    # shellcheck source=/dev/null
    source "$f"
done

section "built"
missing=$(cat "$errs" /var/log/udhcpc.log 2> /dev/null | sed -n 's/^\([A-Za-z0-9_]*\): not available yet$/\1/p' |
    sed 's/^\(start\|stop\)_//' | sort -u | tr '\n' ' ')
if [ -z "$missing" ]; then
    ok "every step the tour ran is built (none said \"not available yet\")"
else
    fail "steps that said \"not available yet\": $missing"
fi
echo

if ((shell)); then
    section "a shell in the lab: you are the router (service, nvram, ip, iptables-save ...)"
    cat > /run/lab-shell.rc <<RC
PS1='[router lab] \w# '
cd "$(dirname "$(dirname "$here")")" || true
lab() { bash "$here/lab.sh" "\$@"; }
echo "  lab run-in lan CMD...   runs CMD on the LAN client (lab run-in isp CMD... on the ISP); lab alone lists more"
echo "  type exit (or press Ctrl-D) to leave: the lab is taken down then"
RC
    bash --rcfile /run/lab-shell.rc -i
fi
lab down
if ((failed)); then
    echo "$failed line(s) of the tour failed" >&2
    exit 1
fi
