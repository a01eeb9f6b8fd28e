#!/usr/bin/env bash
# CI step: runs the benchmark that the main build built, briefly, to prove that it runs, that
# every baseline does the library's job and that every call whose device cost it counts does what
# it should (it exits 1 when one doesn't). Timings and counts are printed, never judged: machines
# and kernels vary. The counted calls run a set number of times (about a second in all). The
# system-call budget test is part of the CTest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build/bench/pelk_bench --benchmark_min_time=0.01 --benchmark_counters_tabular=true
