#!/bin/sh
# The shared library exports exactly the listed symbols and names its three
# libraries as needed.
set -eu
lib=$1
list=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | grep -v '^__odr_asan' | sort)
if ! printf '%s\n' "$actual" | diff -u "$list" -; then
    echo "exported symbols differ from $list" >&2
    exit 1
fi
for need in libradioctl_types.so libradiodcommon.so libradioctltirpc.so; do
    if ! readelf -d "$lib" | grep -q "NEEDED.*$need"; then
        echo "$lib does not name $need as needed" >&2
        exit 1
    fi
done
echo "exports: $(printf '%s\n' "$actual" | wc -l) symbols as listed"
