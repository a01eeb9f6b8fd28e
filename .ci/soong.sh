#!/usr/bin/env bash
# CI: Soong's own verdict on Android.bp (tests/vendor_tree/soong): soong_build rebuilt with the
# C/C++ module types from the Soong and Blueprint sources Debian packages, the file judged in a
# small device tree, its format checked by bpfmt, and libpelk and pelkctl built by Soong's
# build.ninja with Debian's LLVM 14. Called by .ci/run after its apt-get update; a minute or less.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n=== soong: %s ===\n' "$*"; }

step "install Go, Soong's and Blueprint's sources, bpfmt, ninja, LLVM 14 and python3 (the libc stub)"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends \
  golang-go golang-android-soong-dev golang-github-google-blueprint-dev \
  golang-github-golang-protobuf-1-3-dev blueprint-tools ninja-build \
  clang-14 lld-14 llvm-14 xz-utils python3

step "configure: the Soong tests are added now that their tools are found"
cmake --preset default

step "Android.bp judged and built by Soong, and in bpfmt's format"
ctest --preset default -L soong --no-tests=error
