#!/bin/sh
# The dynamic symbol table of libpelk.so defines exactly the exported interface.
set -eu
lib=$1
expected='D nvItems
T _Z10pelk_writeP17nv_persist_paramsh
T _Z11pelk_deinitv
T _Z9pelk_initv
T _Z9pelk_readP17nv_persist_params
T pelk_cmd
T pelk_is_random_addr'
actual=$(nm -D --defined-only "$lib" | awk '{print $2, $3}' | sort -k2)
expected=$(printf '%s\n' "$expected" | sort -k2)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ from the interface:" >&2
    printf '%s\n' "$expected" > /tmp/pelk-exports-expected.$$
    printf '%s\n' "$actual" | diff /tmp/pelk-exports-expected.$$ - >&2 || true
    rm -f /tmp/pelk-exports-expected.$$
    exit 1
fi
size=$(readelf -sW "$lib" | awk '$8 == "nvItems" && $4 == "OBJECT" {print $3; exit}')
if [ "$size" != 36 ]; then
    echo "nvItems is $size bytes, not 36" >&2
    exit 1
fi
echo "exports: ok"
