#!/bin/sh
# The suite inside the arm64 machine, as its first program (tests/vm/init hands over here): the
# platform the tests expect, then ctest twice, then the status for run.sh and the power off.
# shellcheck disable=SC2154 # pelk_tree comes from the kernel's command line
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs -o mode=1777 tmp /tmp
mount -t tmpfs -o mode=755 run /run
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 shm /dev/shm
# The root's libraries are found without a cache, but a cache is what a device's loader reads.
ldconfig
# The loop devices, FUSE and the file systems the sandbox mounts, and a hostname for ctest.
modprobe -a loop fuse f2fs
hostname pelk-vm

build=$pelk_tree/build-arm64-vm
cd "$pelk_tree" || exit 1
echo "vm: $(uname -srm), $(nproc) cores"

# The tests that only read the build's files with the build machine's tools (the ABI's readelf
# and abidiff, Android.bp's comparison, the install's compiler) ran in the arm64 step with the
# same toolchain; they run no arm64 code, so the machine leaves them out.
not_arm64_code='^(abi|install_and_link|android_bp)'
# Run again with persist on f2fs, the persist file system of some boards: every test that uses
# the sandbox's persist partition, so all but the power-cut test, which makes its own ext4.
own_partition='PowerCutTest[.]'

status=0
echo "=== vm: the suite, persist on the sandbox's default ==="
ctest --preset arm64-vm -E "$not_arm64_code" || status=1
echo "=== vm: the suite again, persist on f2fs (PELK_SANDBOX_PERSIST=f2fs) ==="
PELK_SANDBOX_PERSIST=f2fs ctest --preset arm64-vm -E "$not_arm64_code|$own_partition" || status=1

echo "$status" > "$build/vm-status"
sync
poweroff -f
