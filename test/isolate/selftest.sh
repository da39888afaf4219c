#!/bin/sh
# The tmpfs is private to the command and gone afterwards.
set -eu
iso=$1
dir=/var/tmp/isolate-selftest.$$
"$iso" --tmpfs "$dir" -- sh -c "echo inside > $dir/f && test \"\$(cat $dir/f)\" = inside"
if [ -e "$dir/f" ]; then echo "file leaked out of the namespace"; exit 1; fi
rmdir "$dir" 2>/dev/null || true

# --proc-file: the plain file is writable, the real entries still answer
# (own pid and self alike), and nothing of it reaches the machine's /proc.
"$iso" --proc-file vek/crash.log -- sh -c '
  set -e
  test -f /proc/vek/crash.log && ! test -L /proc/vek/crash.log
  echo line > /proc/vek/crash.log && test "$(cat /proc/vek/crash.log)" = line
  grep -q "^Pid:" /proc/self/status
  grep -q "^Pid:" /proc/$$/status
  test -r /proc/meminfo'
if [ -e /proc/vek/crash.log ]; then echo "/proc file leaked out of the namespace"; exit 1; fi
if "$iso" --proc-file ../etc/x -- true 2>/dev/null; then echo "path leaving /proc accepted"; exit 1; fi
if "$iso" --proc-file self/x -- true 2>/dev/null; then echo "file inside a real entry accepted"; exit 1; fi
echo "isolate selftest: 4 passed, 0 failed"
