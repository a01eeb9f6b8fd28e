#!/usr/bin/env bash
# CI: the robustness checks, each a labelled step that fails the run on any finding: static
# analysis of the library's sources, the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency test under ThreadSanitizer, the main test binary and
# the injected-failure table under valgrind memcheck, and the store file fuzzer over its corpus
# and then for a bounded time.
# Native only. Called from .ci/run after the main suite; also runs on its own (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/jobs.sh

step() { printf '\n=== robustness: %s ===\n' "$*"; }

# Seconds of fuzzing; CI keeps the whole script well under ten minutes.
fuzz_seconds=${PELK_FUZZ_SECONDS:-60}

# valgrind as every step runs it. Without --vgdb=no it makes FIFOs in /tmp named by process id,
# which a killed process (each of the budget's killed clients) leaves behind; once ids come round
# again, a tool run under it as bluetooth where such a FIFO of root's has its id can't start, and
# doctor's rows failed with no output, more often the more runs the machine had seen.
memcheck="valgrind --vgdb=no --error-exitcode=99"

step "install analysis, sanitizer and fuzzing tools (deps/robustness.txt)"
sh deps/install.sh robustness

step "format: every C and C++ file follows .clang-format"
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

step "static analysis: clang-tidy on src/ and tools/ (warnings are errors)"
rm -rf build-analysis
cmake --preset analysis
# The files and headers checked are the project's own, each pattern anchored at its root.
root=^$(printf '%s' "$PWD" | sed 's/[][\.*^$+?(){}|]/\\&/g')
# clang counts the warnings it suppresses (those of system headers, and checks left off) in a
# "N warnings generated." line per file; what is left is a finding, and fails the step.
run-clang-tidy -quiet -j "$CMAKE_BUILD_PARALLEL_LEVEL" -p build-analysis \
  -header-filter="$root/(include|src|tools)/" "$root/src/" "$root/tools/" 2>&1 |
  sed -E '/^[0-9]+ warnings? generated\.$/d'

step "static analysis: cppcheck on src/ (warnings are errors)"
cppcheck --std=c++17 --language=c++ --enable=warning,style,performance,portability \
  --inconclusive --error-exitcode=1 --inline-suppr --suppress=missingIncludeSystem \
  -I include -I src/store -I src/items --quiet src/

step "whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
rm -rf build-asan
cmake --workflow --preset asan

step "concurrency test under ThreadSanitizer"
rm -rf build-tsan
cmake --workflow --preset tsan

step "main test binary under valgrind memcheck"
cmake --workflow --preset default
# Through a pipe: the tests lower the file-size limit, which would cut a log written to a file.
$memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --suppressions=tests/robustness/valgrind/sandbox-mount.supp \
  build/tests/behaviour/pelk_tests 2>&1 | cat

step "injected failures under valgrind memcheck"
# The system-call budget's client under memcheck, inside strace, as each of its calls fails in
# turn: a result the library reads after a failed call (a status or a limit never filled in)
# is a use of uninitialised memory, which the plain run lets through when the stack happens to
# hold harmless bytes.
PELK_SYSCALL_CLIENT_UNDER="$memcheck --quiet" \
  ctest --preset default -R SyscallBudget

step "pelkctl doctor's tables under valgrind memcheck"
# The same for the tool: a line of the report left unset would be read uninitialised.
PELKCTL_UNDER="$memcheck --quiet" \
  ctest --preset default -R 'Causes/|Findings/'

step "store file fuzzer: committed corpus"
rm -rf build-fuzz
cmake --workflow --preset fuzz

step "store file fuzzer: ${fuzz_seconds} s"
work=$(mktemp -d /tmp/pelk-fuzz.XXXXXX)
mkdir "$work/corpus" "$work/findings"
status=0
build-fuzz/tests/robustness/fuzz/store_fuzzer -max_total_time="$fuzz_seconds" -max_len=512 \
  -timeout=10 -print_final_stats=1 -artifact_prefix="$work/findings/" \
  "$work/corpus" tests/robustness/fuzz/corpus 2>&1 | sed -E '/^#[0-9]+\s+(NEW|REDUCE)/d' || status=$?
for finding in "$work"/findings/*; do
  [ -e "$finding" ] || continue
  echo "finding $(basename "$finding"); keep it as tests/robustness/fuzz/corpus/<name> once fixed:"
  od -An -tx1 -v "$finding"
  status=1
done
rm -rf "$work"
if [ "$status" -ne 0 ]; then
  echo "store file fuzzer: failed (status $status)" >&2
  exit 1
fi
