#!/bin/sh
# The tmpfs is private to the command and gone afterwards.
set -eu
iso=$1
dir=/var/tmp/isolate-selftest.$$
"$iso" --tmpfs "$dir" -- sh -c "echo inside > $dir/f && test \"\$(cat $dir/f)\" = inside"
if [ -e "$dir/f" ]; then echo "file leaked out of the namespace"; exit 1; fi
rmdir "$dir" 2>/dev/null || true
echo "isolate selftest: 1 passed, 0 failed"
