#!/bin/bash
# Runs inside the sandbox (see run.sh): the lab up, the boot sequence's LAN
# and WAN steps in the router, and what came up.
set -uo pipefail
lab="bash $(dirname "$(readlink -f "$0")")/lab.sh"
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
errs=/run/lab-service.err

step "the lab: router (service runs here) -- ixp0 -- lan client; router -- ixp1 -- isp (dnsmasq, httpd)"
$lab up || exit 1
$lab defaults
echo "  store: lan_ifname=$(nvram get lan_ifname) lan_ipaddr=$(nvram get lan_ipaddr) wan_proto=$(nvram get wan_proto) wan_ifname=$(nvram get wan_ifname)"

step "service lan start"
service lan start > /dev/null 2>> "$errs"
step "service wan_boot start (a DHCP WAN: udhcpc asks the ISP, its event comes back as service dhcpc main bound)"
service wan_boot start > /dev/null 2>> "$errs"
if $lab wait-wan 15 2> /dev/null; then echo "  wanup=1"; else echo "  the WAN did not come up (wanup=$(nvram get wanup))"; fi

step "what came up"
$lab show

step "across the router"
if $lab run-in lan busybox ping -c1 -W1 "$(nvram get lan_ipaddr)" > /dev/null 2>&1; then
    echo "  the LAN client reaches the router at $(nvram get lan_ipaddr)"
else
    echo "  the LAN client does not reach the router at $(nvram get lan_ipaddr)"
fi
page=$(printf 'GET / HTTP/1.0\r\n\r\n' | busybox nc -w 3 "$(nvram get wan_gateway)" 80 2> /dev/null | tail -1)
echo "  the router fetches http://$(nvram get wan_gateway)/ from the ISP: ${page:-(no answer)}"

step "steps not built yet (they said so when called)"
cat "$errs" /var/log/udhcpc.log 2> /dev/null | sed -n 's/^\([A-Za-z0-9_]*\): not available yet$/\1/p' | sort -u |
    tr '\n' ' ' | fold -s -w 100 | sed 's/^/  /'
echo

$lab down
