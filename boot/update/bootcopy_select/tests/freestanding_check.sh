#!/usr/bin/env bash
# Compiles the boot-copy selection as freestanding objects and checks that
# they need nothing from outside but the first stage's interface (and the
# memory primitives every freestanding compiler may call), and that they
# export exactly the routines.
set -euo pipefail

cxx="" workdir="" includes=() sources=() flags=()
while (($#)); do
  case "$1" in
    --cxx) cxx=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --include) includes+=("-I$2"); shift 2 ;;
    --source) sources+=("$2"); shift 2 ;;
    --flag) flags+=("$2"); shift 2 ;;
    *) echo "freestanding_check: unknown argument $1" >&2; exit 2 ;;
  esac
done

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "FAIL: compiler '$cxx' not found (scripts/deps installs it)" >&2
  exit 1
fi
if ! command -v readelf >/dev/null 2>&1; then
  echo "FAIL: readelf not found" >&2
  exit 1
fi

allowed_imports="sbl_tz_partition_name sbl_olm_partition_name sbl_boot_info_published sbl_log sbl_board_signal memcpy memset memmove memcmp"
expected_exports="boot_halt_loop choose_olm_copy choose_tz_copy record_copy_verification select_olm_copy select_tz_copy"

mkdir -p "$workdir"
objects=()
for src in "${sources[@]}"; do
  obj="$workdir/$(basename "$src").o"
  "$cxx" -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics \
    -fno-stack-protector -fno-asynchronous-unwind-tables -fvisibility=hidden \
    -O2 -Wall -Wextra -Werror "${flags[@]}" "${includes[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done

# Columns of readelf -sW: Num Value Size Type Bind Vis Ndx Name
symbols=$(for o in "${objects[@]}"; do readelf -sW "$o"; done |
  awk '$5 == "GLOBAL" || $5 == "WEAK" { print $7, $6, $8 }')

status=0
imports=()
undefined=$(awk '$1 == "UND" { print $3 }' <<<"$symbols" | sort -u)
for s in $undefined; do
  # Defined in one of the objects themselves: not an import.
  if awk -v s="$s" '$1 != "UND" && $3 == s { found = 1 } END { exit !found }' <<<"$symbols"; then
    continue
  fi
  imports+=("$s")
  if [[ " $allowed_imports " != *" $s "* ]]; then
    echo "FAIL: needs '$s', which the first stage does not provide" >&2
    status=1
  fi
done

exports=$(awk '$1 != "UND" && $2 == "DEFAULT" { print $3 }' <<<"$symbols" | sort -u | tr '\n' ' ')
if [[ "$exports" != "$expected_exports " ]]; then
  echo "FAIL: exports '$exports', expected '$expected_exports'" >&2
  status=1
fi

if ((status == 0)); then
  echo "ok: freestanding with $cxx; imports: ${imports[*]}"
fi
exit $status
