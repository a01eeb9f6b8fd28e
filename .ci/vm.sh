#!/usr/bin/env bash
# CI: the arm64 build's suite on an arm64 kernel, in a full-system arm64 machine made from
# Debian's arm64 packages (tests/vm/run.sh; its image is kept between runs on one machine). Called
# by .ci/run after its apt-get update.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/jobs.sh

printf '\n=== vm: install the cross toolchain and the full-system emulator (deps/arm64.txt, deps/vm.txt) ===\n'
sh deps/install.sh arm64 vm

bash tests/vm/run.sh
