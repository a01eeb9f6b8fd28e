#!/bin/sh
# The suite inside the arm64 machine, as its first program (tests/vm/init hands over here): the
# platform the tests expect, then ctest, then the status for run.sh and the power off.
# shellcheck disable=SC2154 # pelk_tree comes from the kernel's command line
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
# The root has no init system, so no poweroff of its own: busybox's powers the machine off, where
# this shell's end would kill init and leave a kernel panic in the log to stop the machine.
power_off() {
    sync
    busybox poweroff -f
}
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs -o mode=755 run /run
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 shm /dev/shm
# No maintainer script ran ldconfig when the root was made.
ldconfig
# The loop devices, FUSE and the file systems the sandbox mounts, and a hostname for ctest.
modprobe -a loop fuse f2fs
hostname pelk-vm

build=$pelk_tree/build-arm64-vm
if ! cd "$pelk_tree"; then
    power_off
fi
echo "vm: $(uname -srm), $(nproc) cores"

# The tests that only read the build's files with the build machine's tools (the ABI's readelf
# and abidiff, Android.bp's comparison, the install's compiler, the README's listing) ran in the
# arm64 step with the same toolchain; they run no arm64 code, so the machine leaves them out.
left_out='^(abi|install_and_link|android_bp|readme_client_listing)'

# run.sh's configure names f2fs as the file system the store's tests run on again, as their
# TARGET@f2fs entries.
echo "=== vm: the suite ==="
status=0
# One job a core: run.sh gives the machine as many as ctest should take.
CTEST_PARALLEL_LEVEL=$(nproc) ctest --preset arm64-vm -E "$left_out" || status=$?

echo "$status" > "$build/vm-status"
power_off
