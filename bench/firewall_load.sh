#!/bin/bash
# The time to build and load the IPv4 ruleset with 0, 100 and 1,000 entries
# of the lists that grow with the store (filter_port: one FORWARD rule each;
# static_route with NAT: one POSTROUTING rule each), against the same rules
# applied with one iptables call per rule. Runs itself inside a sandbox, for
# each netfilter backend this kernel takes (the iptables alternative is
# switched inside the sandbox only):
#   bench/firewall_load.sh [BUILD]        (default BUILD: build)
# Figures, in milliseconds, means of several runs (and, last, the medians of
# a start against a bare load with 1,000 port forwards):
#   build+load   `service firewall start`, the whole process (generation,
#                the load, the hooks; the check in a scratch namespace is
#                only done while no earlier ruleset has loaded)
#   check        iptables-restore of /tmp/.ipt in a new network namespace
#   load         iptables-restore of /tmp/.ipt
#   per-rule     the same rules with one iptables call each (one run)
set -euo pipefail
build=$(readlink -f "${1:-build}")
bin=$build/bin
if [[ "${SANDBOX:-}" != 1 ]]; then
    exec "$bin/sandbox" --bin "$bin" -- "$(readlink -f "$0")" "$build"
fi

ip link add eth1 type veth peer name wp
ip addr add 10.0.0.2/24 dev eth1
ip link set eth1 up
ip link add br0 type bridge
ip addr add 192.168.1.1/24 dev br0
ip link set br0 up
for kv in wan_proto=dhcp wan_ifname=eth1 wan_ipaddr=10.0.0.2 wk_mode=gateway lan_ifname=br0 \
    lan_ipaddr=192.168.1.1 lan_netmask=255.255.255.0 filter=on log_enable=1 log_level=1 log_dropped=1 \
    limit_ssh=1 block_loopback=0 sfe=0; do
    nvram set "$kv"
done

now() { date +%s%N; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1000000 }'; }

# Mean time of a command over runs, in ms.
mean() {  # runs cmd...
    local runs=$1 start end
    shift
    start=$(now)
    for ((i = 0; i < runs; ++i)); do "$@" > /dev/null 2>&1; done
    end=$(now)
    ms $(((end - start) / runs))
}

# The file's rules applied one iptables call at a time, after a flush.
per_rule() {
    local file=$1 table line
    for t in mangle nat filter; do
        iptables -t "$t" -F
        iptables -t "$t" -X
    done
    while IFS= read -r line; do
        case "$line" in
            \**) table=${line#\*} ;;
            :*' - '*) chain=${line%% *}; iptables -t "$table" -N "${chain#:}" ;;
            -A* | -I*) eval "iptables -t $table $line" ;;
        esac
    done < "$file"
}

entries() {  # n
    local n=$1 ports="" routes="" i p
    for ((i = 0; i < n; ++i)); do
        p=$((1024 + 2 * i))
        ports+="${ports:+ }tcp:$p:$((p + 1))"
        routes+="${routes:+ }10.$((i / 256)).$((i % 256)).0:255.255.255.0:10.0.0.1:1:eth1:1:r$i"
    done
    nvram set "filter_port=$ports"
    nvram set "static_route=$routes"
}

printf '%-8s %7s %6s %13s %8s %8s %10s\n' backend entries rules build+load check load per-rule
for backend in nft legacy; do
    update-alternatives --set iptables "/usr/sbin/iptables-$backend" > /dev/null 2>&1 || continue
    for n in 0 100 1000; do
        entries "$n"
        service firewall start > /dev/null 2>&1
        rules=$(grep -c '^-[AI] ' /tmp/.ipt)
        cp /tmp/.ipt /tmp/bench.ipt
        build_ms=$(mean 5 service firewall start)
        check_ms=$(mean 5 unshare --net iptables-restore /tmp/bench.ipt)
        load_ms=$(mean 5 iptables-restore /tmp/bench.ipt)
        start=$(now)
        per_rule /tmp/bench.ipt > /dev/null 2>&1
        per_ms=$(ms $(($(now) - start)))
        # The per-rule result is the same ruleset.
        iptables-save | grep -c '^-A' > /tmp/per.count
        iptables-restore /tmp/bench.ipt
        [[ "$(iptables-save | grep -c '^-A')" == "$(cat /tmp/per.count)" ]] || echo "($backend $n: the per-rule load differs)"
        printf '%-8s %7d %6d %13s %8s %8s %10s\n' "$backend" "$n" "$rules" "$build_ms" "$check_ms" "$load_ms" "$per_ms"
    done
    iptables -F; iptables -t nat -F; iptables -t mangle -F
done

# A start against a bare load: 1,000 port forwards (two rules each), the
# median of 30 whole-process `service firewall start` runs against the median
# of 30 `iptables-restore` runs of the same file (hyperfine). The target: at
# most 1.5 times the bare load, on each backend.
nvram set filter_port=
nvram set static_route=
forwards=""
for ((i = 0; i < 1000; ++i)); do forwards+="${forwards:+ }f$i:on:tcp:$((10000 + i))>192.168.1.$((2 + i % 200)):80"; done
nvram set "forward_spec=$forwards"
echo
printf '%-8s %6s %16s %14s %6s\n' backend rules 'start (median)' 'bare (median)' ratio
for backend in nft legacy; do
    update-alternatives --set iptables "/usr/sbin/iptables-$backend" > /dev/null 2>&1 || continue
    service firewall start > /dev/null 2>&1
    cp /tmp/.ipt /tmp/bench.ipt
    hyperfine -N -w 3 -r 30 --export-json /tmp/forwards.json 'service firewall start' 'iptables-restore /tmp/bench.ipt' > /dev/null 2>&1
    read -r start bare < <(jq -r '[.results[].median * 1000] | map(. * 10 | round / 10) | "\(.[0]) \(.[1])"' /tmp/forwards.json)
    printf '%-8s %6d %13s ms %11s ms %5sx\n' "$backend" "$(grep -c '^-[AI] ' /tmp/bench.ipt)" "$start" "$bare" \
        "$(awk -v a="$start" -v b="$bare" 'BEGIN { printf "%.2f", a / b }')"
done
