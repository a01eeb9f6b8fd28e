#!/bin/sh
# Runs a test's command once what it needs from outside the project is there, looked up now, when
# the test runs, so that a tool installed after configuring is found; otherwise says what is
# missing and where it comes from.
#   needs.sh [--tool PROGRAM PACKAGE]... [--file PATH PACKAGE]... [--tree KIND DIR REQUIRED]...
#            -- COMMAND [ARG...]
# A tool (a name on PATH, or a path) or a file of a Debian package fails the test when missing:
# deps/default.txt lists every such package. A platform tree (KIND bionic or sepolicy) is no part
# of the project nor of Debian: one that is missing skips the test (status 77, the tests'
# SKIP_RETURN_CODE) unless REQUIRED is 1 (PELK_REQUIRE_PLATFORM_TREES, which CI sets), which fails
# it.
set -u
missing=0
skip=0
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    case $1 in
        --tool)
            if ! command -v "$2" >/dev/null 2>&1; then
                echo "$2 not found: install Debian's $3 (sh deps/install.sh default)" >&2
                missing=1
            fi
            shift 3
            ;;
        --file)
            if [ ! -f "$2" ]; then
                echo "$2 not found: install Debian's $3 (sh deps/install.sh default)" >&2
                missing=1
            fi
            shift 3
            ;;
        --tree)
            case $2 in
                bionic)
                    marker=libc/libc.map.txt variable=PELK_BIONIC_DIR
                    what="bionic, Android's C library: the bionic project of an Android source tree
  for API level 32 (libc/include and libc/kernel's headers, libc/libc.map.txt and the crt
  sources in libc/arch-common/bionic)."
                    ;;
                sepolicy)
                    marker=public/te_macros variable=PELK_PLATFORM_SEPOLICY
                    what="Android's platform SELinux policy: the system/sepolicy project of an
  Android source tree as frozen for API level 32 (its public, private, vendor and reqd_mask
  folders)."
                    ;;
                *)
                    echo "needs.sh: unknown tree $2" >&2
                    exit 2
                    ;;
            esac
            if [ ! -f "$3/$marker" ]; then
                if [ "$4" = 1 ]; then
                    verdict="failed, as the platform trees are required (PELK_REQUIRE_PLATFORM_TREES)"
                    missing=1
                else
                    verdict="skipped"
                    skip=1
                fi
                echo "$verdict: no $2 tree at $3 (no $marker).
  The test needs $what
  It is no part of this project: put it there, or configure with -D$variable=DIR." >&2
            fi
            shift 4
            ;;
        *)
            echo "needs.sh: unknown option $1" >&2
            exit 2
            ;;
    esac
done
if [ $# -eq 0 ]; then
    echo "usage: needs.sh [--tool PROGRAM PACKAGE]... [--file PATH PACKAGE]... [--tree KIND DIR REQUIRED]... -- COMMAND [ARG...]" >&2
    exit 2
fi
shift
if [ "$missing" -ne 0 ]; then
    exit 1
fi
if [ "$skip" -ne 0 ]; then
    exit 77
fi
exec "$@"
