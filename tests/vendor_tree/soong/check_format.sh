#!/bin/sh
# Android.bp in bpfmt's format:   check_format.sh BPFMT FILE
# bpfmt -l lists a file it would format otherwise and exits 0 all the same, and exits 2 on a file
# it can't parse: both the status and the listing are checked, the status first, since a listing
# read by $(...) alone loses it.
set -u
bpfmt=$1 file=$2
if ! listed=$("$bpfmt" -l "$file" 2>&1); then
    echo "bp format: $file can't be parsed: $listed" >&2
    exit 1
fi
if [ -n "$listed" ]; then
    echo "bp format: $file is not in bpfmt's format; bpfmt -d shows how:" >&2
    "$bpfmt" -d "$file" >&2
    exit 1
fi
echo "bp format: $file ok"
