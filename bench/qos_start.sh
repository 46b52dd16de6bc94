#!/bin/bash
# The QoS start with 0 and 50 client entries (svqos_ips, with three
# services each): `service qos start`, the whole process (the mangle table,
# the IFB devices, one tc batch), its time and the processes it starts,
# against the same tc lines run one `tc` call each. Runs itself in a
# sandbox. This kernel has htb and u32 but no mirred action and no leaf
# disciplines, so the set-up measured is the LAN side one (imq0 and imq1,
# no WAN redirect) with the kernel's default leaf:
#   bench/qos_start.sh [BUILD]        (default BUILD: build)
set -euo pipefail
build=$(readlink -f "${1:-build}")
bin=$build/bin
if [[ "${SANDBOX:-}" != 1 ]]; then
    exec "$bin/sandbox" --bin "$bin" -- "$(readlink -f "$0")" "$build"
fi

# The bridge may be there already (an earlier benchmark of the same sandbox).
ip link show br0 > /dev/null 2>&1 || ip link add br0 type bridge
ip link set br0 up
for kv in wan_proto=disabled lan_ifname= wk_mode=gateway lan_ipaddr=192.168.1.1 lan_netmask=255.255.255.0 \
    filter=on sfe=0 wshaper_enable=1 wshaper_dev=LAN wshaper_uplink=2000 wshaper_downlink=8000 qos_type=0 \
    svqos_aqd=none "svqos_svcs=ftp tcp 21 20 |dns both 53 30 |https tcp 443 10 |"; do
    nvram set "$kv"
done

now() { date +%s%N; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1000000 }'; }
last_pid() { local a; read -r _ _ _ _ a < /proc/loadavg; echo "$a"; }  # the last pid of this namespace

printf '%-8s %9s %10s %10s %12s\n' clients tc-lines start-ms processes per-line-ms
for n in 0 50; do
    ips=""
    for ((i = 0; i < n; ++i)); do ips+="10.1.$((i / 200)).$((i % 200 + 1)) 500 1000 0 0 |"; done
    nvram set "svqos_ips=$ips"
    service qos start > /dev/null 2>&1
    [[ "$(nvram get qos_done)" == 1 ]] || { echo "QoS did not start"; exit 1; }
    lines=$(wc -l < /tmp/qos.tc)
    runs=5 total=0 procs=0
    for ((r = 0; r < runs; ++r)); do
        before=$(last_pid); start=$(now)
        service qos start > /dev/null 2>&1
        total=$((total + $(now) - start)); after=$(last_pid)
        procs=$((procs + after - before - 1))  # minus the service itself
    done
    cp /tmp/qos.tc /tmp/bench.tc
    service qos stop > /dev/null 2>&1
    ip link add imq0 type ifb; ip link add imq1 type ifb; ip link set imq0 up; ip link set imq1 up
    start=$(now)
    while read -r -a line; do tc "${line[@]}"; done < /tmp/bench.tc
    per=$(($(now) - start))
    printf '%-8d %9d %10s %10d %12s\n' "$n" "$lines" "$(ms $((total / runs)))" $((procs / runs)) "$(ms "$per")"
    service qos stop > /dev/null 2>&1
done
