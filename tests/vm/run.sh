#!/usr/bin/env bash
# Runs the arm64 build's suite on an arm64 kernel: a full-system arm64 machine (qemu-system-aarch64
# -M virt -cpu max, under TCG) made from Debian 12's arm64 packages alone, booted with a small
# initramfs of our own, running ctest over the tree shared through 9p at the same path. As root,
# from anywhere in the tree, after `sh deps/install.sh default arm64 vm`:
#   bash tests/vm/run.sh
# The machine's kernel, initramfs and root are made once and kept in PELK_VM_CACHE
# (/var/cache/pelk-vm by default) under a key of what makes them, the newest alone; the build is
# build-arm64-vm/.
# Each step's time is printed. README.md beside this says what runs in the machine and why.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
cache_dir=${PELK_VM_CACHE:-/var/cache/pelk-vm}
mirror=${PELK_VM_MIRROR:-http://deb.debian.org/debian}
# The guest's cores: the machine's own, up to 4 (ctest's jobs); more only add TCG threads that
# wait for each other.
cpus=$(nproc)
if [ "$cpus" -gt 4 ]; then cpus=4; fi

step_start=0
step() {
    step_start=$(date +%s)
    printf '\n=== vm: %s ===\n' "$*"
}
took() {
    printf '=== vm: took %ss ===\n' "$(($(date +%s) - step_start))"
}

# What makes the image: the package list, this script, the guest's /init. Any change to one of
# them makes a new image beside the old; guest.sh runs from the tree and is not part of it.
key=$(cat "$here/guest-packages.txt" "$here/run.sh" "$here/init" | sha256sum | cut -c1-16)
image=$cache_dir/$key

# The modules the initramfs loads to reach the root disk and the shared tree, in this order;
# every other module is loaded from the root, by modprobe.
boot_modules="virtio_mmio virtio_blk crc32c_generic ext4 9pnet_virtio 9p"

make_image() {
    local work=$1 root=$1/root version packages
    packages=$(sed 's/#.*//' "$here/guest-packages.txt" | xargs | tr ' ' ,)
    # --foreign downloads the packages and extracts the essential ones without running any of
    # them; the rest are extracted below. No maintainer script runs: the few files they would
    # have made that the suite needs are made here, so no arm64 program runs on this machine.
    debootstrap --foreign --arch=arm64 --variant=minbase --include="$packages" \
        bookworm "$root" "$mirror"
    for deb in "$root"/var/cache/apt/archives/*.deb; do
        dpkg-deb -x "$deb" "$root"
    done
    rm -rf "$root/debootstrap" "$root"/var/cache/apt/archives/*.deb
    # base-files' and base-passwd's scripts would make the mount points and the account files.
    mkdir -p "$root/mnt" "$root/media" "$root/srv" "$root/opt"
    cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
    cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
    version=$(basename "$root"/lib/modules/*)
    depmod -b "$root" "$version"
    cp "$root/boot/vmlinuz-$version" "$work/vmlinuz"

    local initramfs=$work/initramfs module path
    mkdir -p "$initramfs/bin" "$initramfs/proc" "$initramfs/sys" "$initramfs/dev" \
        "$initramfs/newroot" "$initramfs/modules"
    cp "$root/bin/busybox" "$initramfs/bin/busybox"
    cp "$here/init" "$initramfs/init"
    chmod 755 "$initramfs/init"
    # Each module after what it needs: modules.dep lists a module's needs last-loaded first.
    : > "$initramfs/modules/order"
    for module in $boot_modules; do
        path=$(modinfo -b "$root" -k "$version" -F filename "$module")
        path=${path#"$root/lib/modules/$version/"}
        for dep in $(grep "^$path:" "$root/lib/modules/$version/modules.dep" | cut -d: -f2 | xargs -n1 | tac) "$path"; do
            if ! grep -qx "$(basename "$dep")" "$initramfs/modules/order"; then
                cp "$root/lib/modules/$version/$dep" "$initramfs/modules/"
                basename "$dep" >> "$initramfs/modules/order"
            fi
        done
    done
    (cd "$initramfs" && find . | cpio --quiet -o -H newc) | gzip -1 > "$work/initrd.img"
    rm -rf "$initramfs"

    # The root disk; qemu runs it as a snapshot, so the image stays as made.
    mkfs.ext4 -q -F -L pelk-vm -d "$root" "$work/root.img" 2G
}

step "image (cache $image)"
if [ -f "$image/ready" ]; then
    echo "made before: kept"
else
    mkdir -p "$cache_dir"
    work=$(mktemp -d "$cache_dir/making.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    make_image "$work"
    touch "$work/ready"
    rm -rf "$image"
    mv "$work" "$image"
    trap - EXIT
    # One image is kept (about 1.5 GB): those of older lists and scripts go.
    find "$cache_dir" -mindepth 1 -maxdepth 1 -type d ! -name "$key" ! -name 'making.*' \
        -exec rm -rf {} +
fi
took

step "cross build for the machine (build-arm64-vm, warnings are errors)"
cd "$tree"
# --fresh: what was found in an older image's root is looked for again in this one.
# The store's tests run again with persist on f2fs, which this machine's kernel has (as a module).
cmake --preset arm64-vm --fresh -DPELK_ARM64_ROOT="$image/root" -DPELK_PERSIST_FILE_SYSTEMS=f2fs \
    >/dev/null
cmake --build --preset arm64-vm
took

step "boot the machine and run the suite in it"
rm -f "$tree/build-arm64-vm/vm-status"
# No network: the guest reaches the host through its root disk and the shared tree alone. The
# tree is shared with security_model=none: the guest's root writes its files as the host's.
timeout 70m qemu-system-aarch64 -M virt -cpu max -smp "$cpus" -m 3072 \
    -nographic -monitor none -no-reboot -nic none \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "console=ttyAMA0 panic=-1 loglevel=4 pelk_tree=$tree" \
    -drive "file=$image/root.img,format=raw,if=none,id=root,snapshot=on" \
    -device virtio-blk-device,drive=root \
    -fsdev "local,id=tree,path=$tree,security_model=none" \
    -device virtio-9p-device,fsdev=tree,mount_tag=tree </dev/null
took

status=$(cat "$tree/build-arm64-vm/vm-status" 2>/dev/null || echo "none: the machine stopped before the suite ended")
echo "vm: the suite's status in the machine: $status"
[ "$status" = 0 ]
