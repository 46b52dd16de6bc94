#!/bin/bash
# The size budget and peak memory of the release build:
#   - the stripped size of `service` (budget: 1.5 MiB);
#   - peak RSS of `service init_start start` (the boot's services) and of
#     `service firewall start` with 5,000 entries of each list that grows with
#     the store (filter_port, static_route with NAT; budget: 4 MiB each).
# Runs itself inside a sandbox:  bench/size_memory.sh [BUILD]
set -euo pipefail
build=$(readlink -f "${1:-build}")
bin=$build/bin
if [[ "${SANDBOX:-}" != 1 ]]; then
    exec "$bin/sandbox" --bin "$bin" -- "$(readlink -f "$0")" "$build"
fi

over=0
budget() {  # what value limit unit
    local verdict=within
    (( $2 <= $3 )) || { verdict=OVER; over=1; }
    printf '%-52s %10s %s (%s the budget of %s)\n' "$1" "$2" "$4" "$verdict" "$3"
}

strip -o /tmp/service.stripped "$bin/service"
budget "stripped service" "$(stat -c %s /tmp/service.stripped)" $((3 * 1024 * 1024 / 2)) bytes

# Peak RSS in KiB of the service process itself (its VmHWM, read until it
# ends), and of the largest process of the call's tree (GNU time: a daemon or
# iptables-restore it ran may be the largest).
peak() {  # cmd...
    local pid hwm=0 k v rest
    "$@" > /dev/null 2>&1 &
    pid=$!
    while [[ -e /proc/$pid/status ]]; do
        while read -r k v rest; do [[ $k == VmHWM: ]] && hwm=$v; done < /proc/$pid/status 2>/dev/null || true
    done
    wait "$pid" || true
    echo "$hwm"
}
tree_peak() {
    /usr/bin/time -f '%M' -o /tmp/peak "$@" > /dev/null 2>&1 || true
    tail -1 /tmp/peak
}

service restore_defaults start > /dev/null 2>&1
budget "peak RSS: service init_start start" "$(peak /sbin/service init_start start)" 4096 KiB
printf '%-52s %10s KiB\n' "  (the largest process it ran)" "$(tree_peak /sbin/service init_start start)"

ip link add eth1 type veth peer name wp 2>/dev/null || true
ip addr add 10.0.0.2/24 dev eth1 2>/dev/null || true
ip link set eth1 up
for kv in wan_proto=dhcp wan_ifname=eth1 wan_ipaddr=10.0.0.2 wk_mode=gateway filter=on log_enable=1; do
    nvram set "$kv"
done
ports="" routes=""
for ((i = 0; i < 5000; ++i)); do
    p=$((1024 + 2 * i))
    ports+="${ports:+ }tcp:$p:$((p + 1))"
    routes+="${routes:+ }10.$((i / 256)).$((i % 256)).0:255.255.255.0:10.0.0.1:1:eth1:1:r$i"
done
# Too long for one argument: through the store's text import.
printf 'filter_port=%s\nstatic_route=%s\n' "$ports" "$routes" > /tmp/entries.txt
nvram import /tmp/entries.txt > /dev/null
budget "peak RSS: service firewall start, 5,000 entries" "$(peak /sbin/service firewall start)" 4096 KiB
printf '%-52s %10s KiB\n' "  (the largest process it ran)" "$(tree_peak /sbin/service firewall start)"
printf '%-52s %10s lines\n' "  (its restore file)" "$(wc -l < /tmp/.ipt)"
# A figure over its budget fails the benchmark.
exit $over
