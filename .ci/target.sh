#!/usr/bin/env bash
# CI: the arm64 cross build, with the whole suite run as arm64 code under qemu-aarch64. Called by
# .ci/run after its apt-get update.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/jobs.sh

step() { printf '\n=== %s ===\n' "$*"; }

step "arm64: install the cross toolchain, the emulator and GoogleTest's sources (deps/arm64.txt)"
sh deps/install.sh arm64

step "arm64: cross build (warnings are errors)"
rm -rf build-arm64
cmake --workflow --preset arm64

step "arm64: test suite under qemu-aarch64, in the sandbox"
ctest --preset arm64
