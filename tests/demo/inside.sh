#!/bin/bash
# Runs inside the sandbox (see run.sh).
set -uo pipefail
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
logmark=0
newlog() {  # the log lines written since the last call, but the traces
    local n; n=$(wc -l < /var/log/service.log 2>/dev/null || echo 0)
    tail -n +$((logmark + 1)) /var/log/service.log 2>/dev/null | grep -v '^service: ' | sed 's/^/  log| /'
    logmark=$n
}
show() { printf '$ %s\n' "$*"; "$@"; local s=$?; newlog; printf '(exit status %d)\n' $s; }

step "the command and its services (usage text, first and last lines)"
out=$(service); status=$?
printf '%s\n' "$out" | head -14
echo "   ..."
printf '%s\n' "$out" | tail -3
echo "(exit status $status; $(printf '%s\n' "$out" | grep -c '^	') services and main routines listed)"

step "a fresh store"
show nvram show
show nvram set router_name=demo-router
show nvram get router_name

step "the start decision: vpn_modules starts when pptp_pass changes (debug traces on)"
export VX_DEBUG=2
show service vpn_modules start
show service vpn_modules start
show nvram set pptp_pass=1
show service vpn_modules start
show service vpn_modules start -f
show service vpn_modules stop
unset VX_DEBUG

step "user scripts: a .startup script and the custom startup script from the store"
mkdir -p /jffs/etc/config
printf '#!/bin/sh\necho "  /jffs/etc/config/fw.startup ran" >> /tmp/startup.out\n' > /jffs/etc/config/fw.startup
nvram set rc_startup="$(printf 'echo "  rc_startup ran with the store holding router_name=$(nvram get router_name)"\r\n')"
show service modules_wait start
echo "the .startup scripts (their output is discarded; this one wrote a file):"
cat /tmp/startup.out
echo "generated /tmp/.rc_startup (mode $(stat -c %a /tmp/.rc_startup)):"
sed 's/^/  | /' /tmp/.rc_startup

step "a USB event with its reason and device in the store"
nvram set rc_usb='echo "  rc_usb: $1 $2"'
nvram set usb_reason=add; nvram set usb_dev=sda1
show service run_rc_usb start
echo "usb_reason after the event: '$(nvram get usb_reason)'"

step "the hook entry: udhcpc runs /sbin/rc as /tmp/dhcpc"
ln -sf /sbin/rc /tmp/dhcpc
show /tmp/dhcpc bound

step "a main routine and a service that is not in the table"
show service getbridge main br0
show service nosuch start

step "commit and reload from the persistent image"
show nvram commit
rm -rf /tmp/nvram
show nvram get router_name

step "shutdown (stops in table order; operations not built yet say so)"
service shutdown 2>&1 | head -5
echo "   ..."
echo "(exit status ${PIPESTATUS[0]})"

