#!/bin/bash
# Runs the portable cases natively and under emulation, each loading what the
# other wrote, and compares the images and texts byte for byte.
#   run.sh NATIVE_TESTS EMULATOR CROSS_TESTS
# Runs inside the sandbox (a fresh /tmp and /nvram of its own).
set -euo pipefail
native=$1 emu=$2 cross=$3
[[ -x $cross ]] || { echo "cross: $cross is not built (make cross)" >&2; exit 1; }
command -v "$emu" > /dev/null || { echo "cross: $emu is missing (qemu-user)" >&2; exit 1; }
mkdir -p /tmp/native/native-order /tmp/cross/native-order
fresh() { rm -rf /tmp/nvram; }  # the live store is native to each architecture
fresh; PORTABLE_OUT=/tmp/native "$native" --gtest_filter='Portable.*:Records.*'
fresh; PORTABLE_OUT=/tmp/cross PORTABLE_PEER=/tmp/native "$emu" "$cross"
fresh; PORTABLE_PEER=/tmp/cross "$native" --gtest_filter='Portable.ImageOfAnotherArchitectureLoads:Records.FilesOfAnotherArchitecture*'
# The portable files are the same bytes on both; those in native-order/ are
# each architecture's own (checked by the cases above).
for f in /tmp/native/*; do
    [[ -f $f ]] || continue
    cmp "$f" "/tmp/cross/${f##*/}" || { echo "cross: ${f##*/} differs between the architectures" >&2; exit 1; }
    echo "cross: ${f##*/} is the same on both"
done
