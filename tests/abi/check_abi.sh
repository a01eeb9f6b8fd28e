#!/bin/sh
# The binary interface of a built libpelk.so, read from its ELF headers and dynamic symbol table:
#   check_abi.sh READELF ALLOWED_IMPORTS LIBRARY
# READELF is the binutils readelf for the library's architecture; ALLOWED_IMPORTS is the list of
# the libraries and symbols it may import. Every rule is checked and every breach reported, then
# the exit status is 1 if there was any.
set -eu
readelf=$1
allowed=$2
lib=$3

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

# --- The soname, and libc the only library needed. ---------------------------------------------
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p' "$work/dynamic")
[ "$soname" = libpelk.so ] || fail "soname is '${soname}', not libpelk.so"
sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p' "$work/dynamic" >"$work/needed"
grep -q '^libc\.so' "$work/needed" || fail "libc is not needed"
awk '$1 == "needed" { print $2 }' "$allowed" | sort >"$work/needed.allowed"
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
awk '$1 ~ /^[0-9]+:$/ && $7 == "UND" && $8 != "" { name = $8; sub(/@.*/, "", name); print name }' \
    "$work/dynsym" | sort -u >"$work/imports"
awk '$1 == "symbol" { print $2 }' "$allowed" | sort -u >"$work/imports.allowed"
comm -23 "$work/imports" "$work/imports.allowed" >"$work/imports.extra"
[ ! -s "$work/imports.extra" ] ||
    fail "imports not in $(basename "$allowed"): $(tr '\n' ' ' <"$work/imports.extra")"
# Nothing that allocates, prints, logs or starts a thread or a process may come in, whatever the
# list says: the library lives inside a host process that owns its heap, its output and its threads.
forbidden='^(malloc|calloc|realloc|reallocarray|free|posix_memalign|aligned_alloc|memalign|valloc'
forbidden="$forbidden|pvalloc|strn?dup|__strn?dup|v?asprintf|__v?asprintf_chk|open_memstream"
forbidden="$forbidden|getline|getdelim|_Zn[wa].*|_Zd[la].*|__cxa_allocate_exception"
forbidden="$forbidden|v?f?printf|__v?f?printf_chk|v?dprintf|__v?dprintf_chk|f?puts|putc|fputc"
forbidden="$forbidden|putchar|fwrite|perror|v?errx?|v?warnx?|stdout|stderr|v?syslog"
forbidden="$forbidden|__v?syslog_chk|openlog|__android_log_.*|pthread_create|thrd_create|clone3?"
forbidden="$forbidden|fork|vfork|posix_spawnp?|system|popen)$"
cat "$work/imports" "$work/imports.allowed" | grep -E "$forbidden" | sort -u >"$work/forbidden" ||
    true
[ ! -s "$work/forbidden" ] ||
    fail "allocates, prints, logs or starts a thread: $(tr '\n' ' ' <"$work/forbidden")"
grep -qx '__stack_chk_fail' "$work/imports" || fail "no stack protector: __stack_chk_fail not imported"
grep -q '^__.*_chk$' "$work/imports" || fail "no fortified call imported (no __*_chk)"

# --- No code of the library's own runs when it is loaded or unloaded. ----------------------------
# An entry of .init_array or .fini_array is a relocated pointer; it may only be the compiler's own
# start or end code from crtbeginS.o, never a constructor, destructor or static initialiser.
check_array() {
    section=$1 allowed_entry=$2
    set -- $(awk -v s="$section" '$2 == s { print $4, $6 }' "$work/sections")
    [ $# -eq 2 ] || return 0
    start=$((0x$1)) size=$((0x$2)) entries=0
    end=$((start + size))
    while read -r offset type rest; do
        [ $((0x$offset)) -ge "$start" ] && [ $((0x$offset)) -lt "$end" ] || continue
        entries=$((entries + 1))
        set -- $rest
        case $type in
            *RELATIVE) name=$(awk -v v="$(printf '%016x' $((0x$1)))" \
                '$1 ~ /^[0-9]+:$/ && $4 == "FUNC" && $2 == v { print $8; exit }' "$work/symtab") ;;
            *) name=${2:-} ;;
        esac
        if [ -z "$name" ]; then
            fail "$section: entry at 0x$offset names no function (no symbol table?)"
        elif [ "$name" != "$allowed_entry" ]; then
            fail "$section: entry of the library's own: $name"
        fi
    done <<LIST
$(awk '$1 ~ /^[0-9a-f]+$/ && NF >= 4 { print $1, $3, $4, $5 }' "$work/relocs")
LIST
    [ "$entries" -eq $((size / 8)) ] || fail "$section: $((size / 8)) entries but $entries relocations"
}
check_array .init_array frame_dummy
check_array .fini_array __do_global_dtors_aux

if [ "$failures" -ne 0 ]; then
    echo "abi: $failures rule(s) broken in $lib" >&2
    exit 1
fi
echo "abi: ok: $lib ($(sed -n 's/^ *Machine: *//p' "$work/header"))"
