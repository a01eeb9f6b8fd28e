#!/usr/bin/env bash
# CI step: installs what the benchmark and the system-call budget test need (Google Benchmark,
# strace), then builds pelk_bench on its own and runs it briefly, to prove that it runs and that
# every baseline does the library's job. Timings are printed, never judged: machines vary.
#
# .ci/run calls this after its apt-get update and before the main build, which builds pelk_bench
# too and whose test suite holds the budget test (it runs strace).
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends strace libbenchmark-dev

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target pelk_bench -j 4
"$build/bench/pelk_bench" --benchmark_min_time=0.01 --benchmark_counters_tabular=true
