#!/bin/sh
# Installs with apt-get the Debian packages of the named lists, deps/NAME.txt: "default" for the
# build and the default suite, and one list for each check that CI runs besides (MAINTAINING.md
# says which). The Quick start, .ci/run and each .ci/*.sh step install from these lists alone.
#   sh deps/install.sh NAME...     (as root, after an apt-get update)
# Without recommended packages, as a minimal machine has them: each list names all it needs.
set -eu
dir=$(dirname "$0")
if [ $# -eq 0 ]; then
    echo "usage: sh deps/install.sh NAME... (lists:$(cd "$dir" && for f in *.txt; do printf ' %s' "${f%.txt}"; done))" >&2
    exit 2
fi
packages=
for name in "$@"; do
    if [ ! -f "$dir/$name.txt" ]; then
        echo "deps/install.sh: no list deps/$name.txt" >&2
        exit 2
    fi
    packages="$packages $(sed 's/#.*//' "$dir/$name.txt")"
done
export DEBIAN_FRONTEND=noninteractive
# Another apt at work on the machine (a CI step elsewhere, an automatic update) is waited for
# rather than failing the run.
# shellcheck disable=SC2086 # one word a package
exec apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 $packages
