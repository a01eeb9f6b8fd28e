#!/bin/sh
# The binary interface of a built libpelk.so, read from its ELF headers and symbol tables:
#   check_abi.sh READELF ALLOWED_IMPORTS LIBRARY [--libc glibc|bionic] [--stub STUB_LIBC_SO]
# READELF is a readelf that reads the library's architecture (binutils' or LLVM's);
# ALLOWED_IMPORTS the list of what it may import, per C library; --libc the C library it was
# linked against (glibc unless given). For bionic, --stub names the libc.so stub it must link
# against at its API level: every import must be defined there, in the version it is imported
# with. For example, on a library linked for Android by another build system:
#   check_abi.sh llvm-readelf tests/binary/abi/allowed_imports.txt out/.../libpelk.so \
#       --libc bionic --stub build-android-arm64/bionic/libc.so
# Every rule is checked and every breach reported, then the exit status is 1 if there was any
# (2 for a wrong command line).
set -eu
usage() {
    echo "usage: check_abi.sh READELF ALLOWED_IMPORTS LIBRARY [--libc glibc|bionic] [--stub STUB]" >&2
    exit 2
}
[ $# -ge 3 ] || usage
readelf=$1
allowed=$2
lib=$3
shift 3
libc=glibc
stub=
while [ $# -gt 0 ]; do
    case $1 in
        --libc) [ $# -ge 2 ] || usage; libc=$2; shift 2 ;;
        --stub) [ $# -ge 2 ] || usage; stub=$2; shift 2 ;;
        *) usage ;;
    esac
done
case $libc in
    glibc) libc_soname=libc.so.6 ;;
    bionic) libc_soname=libc.so; [ -n "$stub" ] || usage ;;
    *) usage ;;
esac
for file in "$allowed" "$lib" ${stub:+"$stub"}; do
    [ -r "$file" ] || { echo "abi: can't read $file" >&2; exit 2; }
done

failures=0
fail() {
    echo "abi: $*" >&2
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$readelf" -W --dyn-syms "$lib" >"$work/dynsym"
"$readelf" -W -d "$lib" >"$work/dynamic"
"$readelf" -W -l "$lib" >"$work/segments"
"$readelf" -W -S "$lib" | sed 's/\[ *\([0-9]*\)\]/[\1]/' >"$work/sections"
"$readelf" -W -r "$lib" >"$work/relocs"
"$readelf" -W -s "$lib" >"$work/symtab"
"$readelf" -W -h "$lib" >"$work/header"
# The list's lines for this C library: KIND NAME.
awk -v libc="$libc" '$1 !~ /^#/ && NF >= 3 {
        for (i = 3; i <= NF; i++) if ($i == libc) { print $1, $2; break } }' "$allowed" \
    >"$work/allowed"

# --- The exported interface: exactly these names, functions and one object. -------------------
cat >"$work/exports.expected" <<'LIST'
FUNC _Z10pelk_writeP17nv_persist_paramsh
FUNC _Z11pelk_deinitv
FUNC _Z9pelk_initv
FUNC _Z9pelk_readP17nv_persist_params
FUNC pelk_cmd
FUNC pelk_is_random_addr
OBJECT nvItems
LIST
awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" {
        name = $8; sub(/@.*/, "", name); print $4, name }' "$work/dynsym" |
    sort -k2 >"$work/exports.actual"
sort -k2 "$work/exports.expected" >"$work/exports.sorted"
if ! diff "$work/exports.sorted" "$work/exports.actual" >"$work/exports.diff"; then
    fail "exported symbols differ from the interface (- missing, + extra):"
    grep '^[<>]' "$work/exports.diff" | sed 's/^</  -/; s/^>/  +/' >&2
fi
awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && ($5 != "GLOBAL" || $6 != "DEFAULT") {
        print $8 }' "$work/dynsym" >"$work/odd_binding"
if [ -s "$work/odd_binding" ]; then
    fail "exported but not GLOBAL and DEFAULT: $(tr '\n' ' ' <"$work/odd_binding")"
fi

# --- nvItems: a writable 36-byte object, in a section that stays writable after relocation. ------
set -- $(awk '$1 ~ /^[0-9]+:$/ && $8 == "nvItems" { print $2, $3, $7; exit }' "$work/dynsym")
if [ $# -eq 3 ]; then
    items_addr=$1 items_size=$2 items_ndx=$3
    [ "$items_size" = 36 ] || fail "nvItems is $items_size bytes, not 36"
    items_section=$(awk -v ndx="[$items_ndx]" '$1 == ndx { print $2 }' "$work/sections")
    case $items_section in
        .data | .bss) ;;
        *) fail "nvItems is not in .data or .bss but in '${items_section}'" ;;
    esac
    # A writable section mapped inside the RELRO segment turns read-only once relocated.
    set -- $(awk '$1 == "GNU_RELRO" { print $3, $6 }' "$work/segments")
    if [ $# -eq 2 ] && [ $((0x$items_addr)) -ge $(($1)) ] &&
        [ $((0x$items_addr)) -lt $(($1 + $2)) ]; then
        fail "nvItems lies in the RELRO segment: read-only after loading"
    fi
else
    fail "nvItems is not in the dynamic symbol table"
fi

# --- The soname, and the C library the only library needed. -------------------------------------
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p' "$work/dynamic")
[ "$soname" = libpelk.so ] || fail "soname is '${soname}', not libpelk.so"
sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p' "$work/dynamic" >"$work/needed"
grep -qxF "$libc_soname" "$work/needed" || fail "$libc's $libc_soname is not needed"
awk '$1 == "needed" { print $2 }' "$work/allowed" | sort >"$work/needed.allowed"
sort "$work/needed" | comm -23 - "$work/needed.allowed" >"$work/needed.extra"
[ ! -s "$work/needed.extra" ] || fail "needs a library not allowed: $(tr '\n' ' ' <"$work/needed.extra")"

# --- Hardening: full RELRO, bound at load time, a stack that is not executable. ------------------
grep -q '^ *GNU_RELRO ' "$work/segments" || fail "no RELRO segment"
grep -Eq '\((FLAGS)\).*BIND_NOW|\((FLAGS_1)\).*NOW' "$work/dynamic" || fail "not linked BIND_NOW"
stack_flags=$(awk '$1 == "GNU_STACK" { print $7 }' "$work/segments")
case $stack_flags in
    "") fail "no GNU_STACK header: the loader would make the stack executable" ;;
    *E*) fail "executable stack (GNU_STACK $stack_flags)" ;;
esac
grep -q 'TEXTREL' "$work/dynamic" && fail "text relocations"

# --- Imports: each one listed, none of a forbidden kind, the hardening calls present. ------------
awk '$1 ~ /^[0-9]+:$/ && $7 == "UND" && $8 != "" { print $8 }' "$work/dynsym" |
    sort -u >"$work/imports.versioned"
sed 's/@.*//' "$work/imports.versioned" | sort -u >"$work/imports"
awk '$1 == "symbol" { print $2 }' "$work/allowed" | sort -u >"$work/imports.allowed"
comm -23 "$work/imports" "$work/imports.allowed" >"$work/imports.extra"
[ ! -s "$work/imports.extra" ] ||
    fail "imports not in $(basename "$allowed"): $(tr '\n' ' ' <"$work/imports.extra")"
# On bionic, what the device's libc.so offers at the API level: the stub's definitions, each as
# name@version and as the bare name (for an import without a version). A weak import the stub
# lacks would bind to nothing on the device, so it counts too.
if [ -n "$stub" ]; then
    "$readelf" -W --dyn-syms "$stub" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $8 != "" {
            name = $8; sub(/@@?.*/, "", name); version = $8; sub(/^[^@]*@@?/, "", version)
            print name; if (version != $8) print name "@" version }' | sort -u >"$work/stub"
    sort -u "$work/imports.versioned" | comm -23 - "$work/stub" >"$work/imports.unoffered"
    [ ! -s "$work/imports.unoffered" ] ||
        fail "imports not in $(basename "$stub"): $(tr '\n' ' ' <"$work/imports.unoffered")"
fi
# Nothing that allocates, prints, logs or starts a thread or a process may come in, whatever the
# list says: the library lives inside a host process that owns its heap, its output and its threads.
forbidden='^(malloc|calloc|realloc|reallocarray|free|posix_memalign|aligned_alloc|memalign|valloc'
forbidden="$forbidden|pvalloc|strn?dup|__strn?dup|v?asprintf|__v?asprintf_chk|open_memstream"
forbidden="$forbidden|getline|getdelim|_Zn[wa].*|_Zd[la].*|__cxa_allocate_exception"
forbidden="$forbidden|v?f?printf|__v?f?printf_chk|v?dprintf|__v?dprintf_chk|f?puts|putc|fputc"
forbidden="$forbidden|putchar|fwrite|perror|v?errx?|v?warnx?|stdout|stderr|v?syslog"
forbidden="$forbidden|__v?syslog_chk|openlog|__android_log_.*|pthread_create|thrd_create|clone3?"
forbidden="$forbidden|fork|vfork|posix_spawnp?|system|popen)$"
{ cat "$work/imports"; awk '$1 == "symbol" { print $2 }' "$allowed"; } | grep -E "$forbidden" |
    sort -u >"$work/forbidden" ||
    true
[ ! -s "$work/forbidden" ] ||
    fail "allocates, prints, logs or starts a thread: $(tr '\n' ' ' <"$work/forbidden")"
grep -qx '__stack_chk_fail' "$work/imports" || fail "no stack protector: __stack_chk_fail not imported"
grep -q '^__.*_chk$' "$work/imports" || fail "no fortified call imported (no __*_chk)"

# --- No code of the library's own runs when it is loaded or unloaded. ----------------------------
# Each entry of .init_array or .fini_array is a pointer; it may only be a function of the
# platform's start or end code listed for the C library (glibc's compiler's crtbeginS.o; bionic's
# crtbegin_so with its teardown on unload), never a constructor, destructor or static
# initialiser of the library's. A function is known by its name and by the source file that the
# symbol table files it under, so a function of the library's that took a listed name is still
# refused.
# Each local function's address, name and source: the FILE symbol that comes before it.
awk '$1 ~ /^[0-9]+:$/ && $4 == "FILE" { file = $8 }
     $1 ~ /^[0-9]+:$/ && $4 == "FUNC" && $7 != "UND" {
        print $2, $8, ($5 == "LOCAL" ? file : "") }' "$work/symtab" >"$work/functions"
# Each listed relocation: its offset as a number, its type, and its addend or symbol.
awk '$1 ~ /^[0-9a-f]+$/ && NF >= 4 { print $1, $3, $4, $5 }' "$work/relocs" |
    while read -r offset type value name; do
        echo "$((0x$offset)) $type $value ${name:-}"
    done >"$work/relocs.dec"
little_endian=0
grep -q '^ *Data:.*little endian' "$work/header" && little_endian=1
check_array() {
    section=$1 kind=$2
    set -- $(awk -v s="$section" '$2 == s { print $4, $5, $6 }' "$work/sections")
    [ $# -eq 3 ] || return 0
    address=$((0x$1)) slot=0
    # Every pointer the section holds, as 16 hex digits, in its order.
    od -An -v -tx1 -j $((0x$2)) -N $((0x$3)) "$lib" | awk -v le="$little_endian" '{
        for (i = 1; i <= NF; i++) {
            word = le ? $i word : word $i
            if (++n % 8 == 0) { print word; word = "" } } }' >"$work/array"
    while read -r stored; do
        at=$((address + 8 * slot))
        slot=$((slot + 1))
        set -- $(awk -v at="$at" '$1 == at { print $2, $3, $4; exit }' "$work/relocs.dec")
        # A relative relocation with an addend (RELA) sets the pointer to it; one without (REL,
        # or the packed RELR form, which not every readelf lists) leaves the pointer stored in the
        # section, as does a slot no relocation is listed for. A symbolic one names its symbol.
        case ${1:-} in
            "" | *RELATIVE) entry=$(awk -v v="$(printf '%016x' $((0x${2:-$stored})))" \
                '$1 == v { print $3 ":" $2; exit }' "$work/functions") ;;
            *) entry=":${3:-}" ;;
        esac
        if [ -z "$entry" ] || [ "$entry" = ":" ]; then
            fail "$section: entry at $(printf '0x%x' "$at") names no function (no symbol table?)"
        elif ! awk -v k="$kind" -v e="$entry" '$1 == k && $2 == e { found = 1 } END { exit !found }' \
            "$work/allowed"; then
            fail "$section: entry of the library's own: ${entry#*:} (from '${entry%%:*}')"
        fi
    done <"$work/array"
}
check_array .init_array init_array
check_array .fini_array fini_array

if [ "$failures" -ne 0 ]; then
    echo "abi: $failures rule(s) broken in $lib ($libc)" >&2
    exit 1
fi
echo "abi: ok: $lib ($(sed -n 's/^ *Machine: *//p' "$work/header"), $libc)"
