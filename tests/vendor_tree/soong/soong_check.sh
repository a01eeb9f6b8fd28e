#!/bin/sh
# Soong's verdict on Android.bp, from the Soong and Blueprint sources Debian packages (2020).
#
#   soong_check.sh tool OUT_BINARY
#       builds soong_build with the C/C++ module types linked in (Debian's has none).
#   soong_check.sh judge|accept|build SOONG_BUILD PROJECT BIONIC WORK ANDROID_BP [CLIENT]
#       lays out a small device tree in WORK (PROJECT as vendor/pelk with ANDROID_BP as its
#       Android.bp, stand-ins for the platform modules it depends on, bionic from BIONIC) and
#       runs soong_build on it for an arm64 device at API level 32 with a current VNDK.
#       CLIENT is "vendor" or "system": a module of that partition linking libpelk
#       (tests/clients/c_client.c).
#       judge: Soong's status and messages only. accept: also requires libpelk and pelkctl to be
#       installed on the vendor partition (and a vendor client with them). build: accept, then
#       runs Soong's build.ninja to build both with Soong's own command lines and Debian's LLVM 14,
#       and prints the path of the linked libpelk.so.
set -eu
mode=$1
here=$(cd "$(dirname "$0")" && pwd)

if [ "$mode" = tool ]; then
    out=$2
    work=$(dirname "$out")/soong_build_cc
    rm -rf "$work"
    mkdir -p "$work/src/soong_build_cc"
    cp /usr/share/gocode/src/android/soong/cmd/soong_build/*.go "$work/src/soong_build_cc/"
    rm -f "$work"/src/soong_build_cc/*_test.go
    # The one change: the C and C++ module types (cc_library_shared, cc_binary, ...) register
    # themselves when their package is linked in.
    sed -i 's|^\t"android/soong/android"$|&\n\t_ "android/soong/cc"|' "$work/src/soong_build_cc/main.go"
    grep -q '_ "android/soong/cc"' "$work/src/soong_build_cc/main.go"
    cd "$work/src/soong_build_cc"
    GOPATH="$work:/usr/share/gocode" GO111MODULE=off GOFLAGS= GOCACHE="$work.cache" \
        go build -o "$out" .
    exit 0
fi

soong_build=$2 project=$3 bionic=$4 work=$5 android_bp=$6 client=${7:-}
android_bp=$(cd "$(dirname "$android_bp")" && pwd)/$(basename "$android_bp")
llvm=${PELK_LLVM_BIN:-/usr/lib/llvm-14/bin}
export PELK_LLVM_BIN="$llvm"

rm -rf "$work"
mkdir -p "$work"
cd "$work"
: >Android.bp

# The project as a vendor tree takes it, with the Android.bp under test in place of its own.
mkdir -p vendor/pelk
for entry in "$project"/*; do
    [ "$(basename "$entry")" = Android.bp ] || ln -s "$entry" "vendor/pelk/$(basename "$entry")"
done
cp "$android_bp" vendor/pelk/Android.bp

# bionic's libc: its headers, symbol list and crt sources, and the stand-in modules.
mkdir -p bionic/libc
for entry in "$bionic"/libc/*; do
    ln -s "$entry" "bionic/libc/$(basename "$entry")"
done
cp "$here/tree/bionic_libc.bp" bionic/libc/Android.bp
ln -s "$here/tree/libc_standin.c" bionic/libc/libc_standin.c

# The toolchain: Debian's LLVM 14 where Soong looks for its prebuilt clang (the version is chosen
# by LLVM_PREBUILTS_VERSION), and empty archives for the runtime libraries it has none of.
clang_dir=prebuilts/clang/host/linux-x86/clang-debian
mkdir -p "$clang_dir/bin" "$clang_dir/lib64/clang" prebuilts/toolchain \
    prebuilts/build-tools/linux-x86/bin build/soong/scripts
for tool in "$llvm"/*; do
    ln -s "$tool" "$clang_dir/bin/$(basename "$tool")"
done
resource_dir=$("$llvm/clang" -print-resource-dir)
ln -s "$resource_dir" "$clang_dir/lib64/clang/$(basename "$resource_dir")"
cp "$here/tree/toolchain.bp" prebuilts/toolchain/Android.bp
for archive in libatomic libclang_rt.builtins-aarch64-android libgcc_stripped; do
    printf '!<arch>\n' >"prebuilts/toolchain/$archive.a"
done
ln -s "$(command -v xz)" prebuilts/build-tools/linux-x86/bin/xz
ln -s "$here/tree/strip.sh" build/soong/scripts/strip.sh
ln -s "$here/tree/toc.sh" build/soong/scripts/toc.sh

modules="Android.bp bionic/libc/Android.bp prebuilts/toolchain/Android.bp vendor/pelk/Android.bp"
case $client in
    vendor | system)
        mkdir -p "$client/pelk_client"
        ln -s "$project/tests/clients/c_client.c" "$client/pelk_client/c_client.c"
        if [ "$client" = vendor ]; then
            cp "$here/tree/client.bp" "$client/pelk_client/Android.bp"
        else
            grep -v 'vendor: true' "$here/tree/client.bp" >"$client/pelk_client/Android.bp"
        fi
        modules="$modules $client/pelk_client/Android.bp"
        ;;
esac
mkdir -p out/soong/.bootstrap/bin out/soong/host/linux-x86/bin
printf '%s\n' $modules >out/module_list
cp "$here/tree/soong.variables" out/soong/soong.variables
ln -s "$here/tree/ndkstubgen" out/soong/host/linux-x86/bin/ndkstubgen
# soong_build names itself in the rules that rerun it, by a path inside the out directory.
ln -s "$soong_build" out/soong/.bootstrap/bin/soong_build

export LLVM_PREBUILTS_VERSION=clang-debian
export LLVM_RELEASE_VERSION="$(basename "$resource_dir")"
status=0
out/soong/.bootstrap/bin/soong_build -l out/module_list -b out/soong -n out \
    -d out/soong/build.ninja.d -globFile out/soong/build-globs.ninja -o out/soong/build.ninja \
    Android.bp >&2 || status=$?
[ "$mode" = judge ] || [ "$status" -ne 0 ] && exit "$status"

# Accepted: what the device gets, as Soong installs it.
product=out/soong/target/product/pelk_arm64
installs="vendor/lib64/libpelk.so vendor/bin/pelkctl"
[ "$client" = vendor ] && installs="$installs vendor/bin/pelk_client"
for file in $installs; do
    if ! grep -q "^build $product/$file: " out/soong/build.ninja; then
        echo "soong: $file is not installed" >&2
        status=1
    fi
done
[ "$mode" = accept ] || [ "$status" -ne 0 ] && exit "$status"

# Built by Soong's own rules: compiled and linked as its build.ninja says.
targets=""
for file in $installs; do
    targets="$targets $product/$file"
done
# As many jobs as the build around it takes (one when unset, as cmake's own).
ninja -j "${CMAKE_BUILD_PARALLEL_LEVEL:-1}" -f out/soong/build.ninja $targets >ninja.log 2>&1 || {
    cat ninja.log >&2
    exit 1
}
intermediates=out/soong/.intermediates/vendor/pelk/libpelk/android_vendor.32_arm64_armv8-a_shared
echo "$work/$intermediates/unstripped/libpelk.so"
