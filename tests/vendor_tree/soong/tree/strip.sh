#!/bin/sh
# Stands where the platform's build/soong/scripts/strip.sh stands, with its interface:
#   strip.sh [--keep-mini-debug-info|--keep-symbols|...] -i IN -o OUT -d DEPFILE
# It strips everything; the platform's script would also keep a compressed table of function
# symbols for stack traces, which changes nothing a loader or the ABI check reads.
set -eu
while [ $# -gt 0 ]; do
    case $1 in
        -i) in=$2; shift ;;
        -o) out=$2; shift ;;
        -d) dep=$2; shift ;;
    esac
    shift
done
"$CLANG_BIN/llvm-strip" --strip-all "$in" -o "$out"
echo "$out: $0" >"$dep"
