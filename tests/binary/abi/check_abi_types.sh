#!/bin/sh
# The types of libpelk.so's interface against a baseline, read from the library's debug
# information by abigail-tools:
#   check_abi_types.sh ABIDIFF BASELINE LIBRARY
# BASELINE is an abidw file (tests/binary/abi/baseline/) or another build of the library. Any
# change that abidiff reports fails: a function's parameters or result, the size or layout of a
# type they reach, nvItems' type or size, a function or variable added or removed. Harmless changes
# (a typedef's name, a declaration turned into its definition) are not reported, by abidiff's
# own rules. To change the interface on purpose, update the baseline in the same change (see
# tests/README.md).
set -u
abidiff=$1
baseline=$2
lib=$3
if ! command -v "$abidiff" >/dev/null 2>&1; then
    echo "abi types: $abidiff not found: install Debian's abigail-tools" >&2
    exit 1
fi
# Without debug information abidiff would see names only; refuse rather than pass on them.
"$abidiff" --fail-no-debug-info --no-show-locs "$baseline" "$lib" >&2
status=$?
if [ "$status" -ne 0 ]; then
    echo "abi types: $lib differs from $baseline (abidiff status $status)" >&2
    exit 1
fi
echo "abi types: ok: $lib matches $baseline"
