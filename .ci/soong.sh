#!/usr/bin/env bash
# CI: Soong's own verdict on Android.bp (tests/vendor_tree/soong): soong_build rebuilt with the
# C/C++ module types from the Soong and Blueprint sources Debian packages, the file judged in a
# small device tree, its format checked by bpfmt, and libpelk and pelkctl built by Soong's
# build.ninja with Debian's LLVM 14. Called by .ci/run after its apt-get update; a minute or less.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/jobs.sh

step() { printf '\n=== soong: %s ===\n' "$*"; }

step "install Go, Soong's and Blueprint's sources, bpfmt, ninja and LLVM 14 (deps/soong.txt)"
sh deps/install.sh soong

step "configure: the Soong tests are added now that their tools are found"
cmake --preset default

step "Android.bp judged and built by Soong, and in bpfmt's format"
ctest --preset default -L soong --no-tests=error
