#!/bin/bash
# The network driver probe of a machine without a supported card, on Debian's
# kernel in the test VM (its modules, the right to load them): one full probe
# (service detectdrivers start), then two boots' probes (service sysinit
# start, which also runs the boot's other steps), each with its time and the
# number of loader programs it ran (modprobe, insmod, rmmod, counted by a
# wrapper before them on the PATH).
#   bench/driver_probe.sh [build dir] [VM dir]
set -euo pipefail
if [[ "${IN_VM:-}" != 1 ]]; then
    build=$(readlink -f "${1:-build}")
    vm=$(readlink -f "${2:-$build/vm}")
    exec "$(dirname "$(readlink -f "$0")")/../tests/vm/vm-run" --vm "$vm" --bin "$build/bin" --timeout 280 \
        --env IN_VM=1 -- "$(readlink -f "$0")"
fi

mkdir -p /tmp/shim
for prog in modprobe insmod rmmod; do
    real=$(command -v "$prog")
    printf '#!/bin/sh\necho %s >>/tmp/loader.count\nexec %s "$@"\n' "$prog" "$real" >/tmp/shim/$prog
    chmod 0755 /tmp/shim/$prog
done
export PATH=/tmp/shim:$PATH

run() {
    local what=$1
    shift
    : >/tmp/loader.count
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    printf '%-34s %6d ms  %4d loader runs\n' "$what" $(((t1 - t0) / 1000000)) "$(wc -l </tmp/loader.count)"
}

echo "PCI devices: $(cut -f2 /proc/bus/pci/devices | tr '\n' ' ')"
run "service detectdrivers start" service detectdrivers start
run "service sysinit start (a boot)" service sysinit start
run "service sysinit start (next boot)" service sysinit start
echo "pcidrivers=\"$(nvram get pcidrivers || true)\", modules loaded: $(wc -l </proc/modules)"
