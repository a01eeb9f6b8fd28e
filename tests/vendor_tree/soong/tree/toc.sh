#!/bin/sh
# Stands where the platform's build/soong/scripts/toc.sh stands, with its interface:
#   toc.sh --elf -i IN -o OUT -d DEPFILE
# The table of contents of a shared library: its soname and exported symbols, which is all that
# a module linking it depends on (Soong relinks the dependants when it changes).
set -eu
while [ $# -gt 0 ]; do
    case $1 in
        -i) in=$2; shift ;;
        -o) out=$2; shift ;;
        -d) dep=$2; shift ;;
    esac
    shift
done
readelf=${PELK_LLVM_BIN:-/usr/lib/llvm-14/bin}/llvm-readelf
{
    "$readelf" -d -W "$in" | grep SONAME || true
    "$readelf" --dyn-syms -W "$in" | awk '$7 != "UND" && NF >= 8 { print $4, $5, $8 }'
} >"$out.tmp"
if cmp -s "$out.tmp" "$out"; then rm -f "$out.tmp"; else mv "$out.tmp" "$out"; fi
echo "$out: $0" >"$dep"
