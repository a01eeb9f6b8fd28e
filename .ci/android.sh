#!/usr/bin/env bash
# CI: the Android build, for aarch64-linux-android32 against bionic (../shared/bionic beside the
# project's root): libpelk.so and pelkctl with clang and lld, bionic's crt objects and a libc
# stub made from libc.map.txt, and the checks that run on this machine (the ABI check against
# the stub, the type baseline, the stub's own cases). Called by .ci/run after its apt-get update.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/jobs.sh

step() { printf '\n=== %s ===\n' "$*"; }

step "android: install clang, lld and LLVM 14 (deps/android.txt)"
sh deps/install.sh android

step "android: build for arm64 at API level 32 against bionic (warnings are errors)"
rm -rf build-android-arm64
cmake --preset android-arm64
cmake --build --preset android-arm64

step "android: the checks of the built files"
ctest --preset android-arm64
