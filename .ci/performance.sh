#!/usr/bin/env bash
# CI step: runs the benchmark that the main build built, briefly, to prove that it runs and that
# every baseline does the library's job (it exits 1 when one doesn't). Timings are printed, never
# judged: machines vary. The system-call budget test is part of the CTest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build/bench/pelk_bench --benchmark_min_time=0.01 --benchmark_counters_tabular=true
