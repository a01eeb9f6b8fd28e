#!/bin/sh
# The README shows a client file whole, in the fenced block after the line that links it: the
# block must equal the file, so that what a reader copies is what the tests build and run.
#   readme_listing.sh README LINK FILE
# LINK is the file's path as the README links it.
set -eu
readme=$1 link=$2 file=$3
awk -v link="]($link)" '
    index($0, link) { linked = 1; next }
    linked && /^```c$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside
' "$readme" |
    diff -u --label "$readme, the listing after the link to $link" --label "$file" - "$file"
