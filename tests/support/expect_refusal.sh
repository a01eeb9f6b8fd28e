#!/bin/sh
# Runs a check that must refuse its input: passes when the command fails and its standard error
# names the breach.
#   expect_refusal.sh PATTERN COMMAND [ARG...]
set -u
pattern=$1
shift
if errors=$("$@" 2>&1 >/dev/null); then
    echo "accepted, but should have refused with: $pattern" >&2
    exit 1
fi
printf '%s\n' "$errors"
if ! printf '%s\n' "$errors" | grep -Eq -- "$pattern"; then
    echo "refused, but not with: $pattern" >&2
    exit 1
fi
