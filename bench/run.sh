#!/bin/bash
# Benchmarks of the release build, run inside a sandbox (the store lives in
# /tmp/nvram there):
#   - the store's get and set with 3,000 keys (Google Benchmark);
#   - the whole-process time of a trivial invocation (`service modules stop`,
#     an operation that does nothing) against the exec of a static program that
#     does nothing, the floor;
#   - the peak memory of one invocation.
set -euo pipefail
build=$(readlink -f "${1:-build}")
bin=$build/bin
if [[ "${SANDBOX:-}" != 1 ]]; then
    exec "$bin/sandbox" --bin "$bin" -- "$(readlink -f "$0")" "$build"
fi

echo "== store: get and set with 3,000 keys"
"$bin/nvram_bench" --benchmark_min_time=0.2 2>/dev/null

echo
echo "== firewall: generating the ruleset"
"$bin/firewall_bench" --benchmark_min_time=0.2 2>/dev/null
echo
echo "== firewall: generating and loading, against one iptables call per rule"
"$(dirname "$(readlink -f "$0")")/firewall_load.sh" "$build"

echo
echo "== QoS start with 0 and 50 client entries: one tc batch, against one tc call per line"
"$(dirname "$(readlink -f "$0")")/qos_start.sh" "$build"

echo
echo "== whole process: service modules stop vs. a static program that does nothing"
hyperfine -N --warmup 50 --runs 1000 --export-json /tmp/hyperfine.json \
    "$bin/noop" "/sbin/service modules stop" 2>/dev/null | grep -E 'Benchmark|Time|±' || true
python3 - <<'PY' 2>/dev/null || true
import json
r = json.load(open('/tmp/hyperfine.json'))['results']
floor, svc = r[0]['mean'], r[1]['mean']
print(f"floor {floor*1e6:.0f} us, service {svc*1e6:.0f} us: {svc/floor:.2f} x the floor")
PY

echo
echo "== peak memory of one invocation"
for cmd in "service modules stop" "service vpn_modules start" "service"; do
    /usr/bin/time -f '%M' -o /tmp/peak /sbin/$cmd >/dev/null 2>&1 || true
    printf '%-28s %s KiB\n' "$cmd" "$(tail -1 /tmp/peak)"
done

echo
echo "== size and memory budget"
"$(dirname "$(readlink -f "$0")")/size_memory.sh" "$build"
