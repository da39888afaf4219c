#!/bin/sh
# The shared library exports exactly the listed C functions and links zlib.
set -eu
lib=$1
list=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort)
if ! printf '%s\n' "$actual" | diff -u "$list" -; then
    echo "exported symbols differ from $list" >&2
    exit 1
fi
if ! readelf -d "$lib" | grep -q 'NEEDED.*libz\.so'; then
    echo "$lib does not link zlib" >&2
    exit 1
fi
echo "exports: $(printf '%s\n' "$actual" | wc -l) symbols as listed"
