#!/usr/bin/env bash
# Unicorn's store path on a bare Cortex-M4 core: builds
# tools/bench/unicorn_stores.cpp and prints
#  1. MIPS per variant (median of 5, rounds interleaved across variants);
#  2. per variant, how many times the self-modifying-code check
#     tb_invalidate_phys_page_fast runs per guest store (an exact count:
#     a gdb breakpoint's hit count over a short run), and the share of host
#     time perf finds in it and in the page-collection tree it builds and
#     frees each time (page_collection_lock/unlock, g_tree_*, malloc/free).
# Usage: tools/bench/unicorn_stores.sh [--no-profile]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bench="$tmp/unicorn_stores"
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$bench" "$here/unicorn_stores.cpp" -lunicorn
"$bench"
if [[ "${1:-}" == "--no-profile" ]]; then
  exit 0
fi
gdb=$(command -v gdb || command -v gdb-multiarch || true)
have_perf=$(command -v perf || true)
echo
printf '%-20s %8s %8s %12s %14s %10s\n' variant stores calls "page_fast %" "check+tree %" "slow path"
for v in $("$bench" --list); do
  calls=nan stores=nan
  if [[ -n "$gdb" ]]; then
    out=$("$gdb" -q -batch -ex "set breakpoint pending on" \
      -ex "break tb_invalidate_phys_page_fast_arm" -ex "ignore 1 1000000000" -ex run \
      -ex "info breakpoints" --args "$bench" --only "$v" --reps 1 --scale 0.0025 2>&1)
    stores=$(sed -n 's/^guest stores: \([0-9]*\)$/\1/p' <<<"$out")
    calls=$(sed -n 's/.*already hit \([0-9]*\) time.*/\1/p' <<<"$out")
    calls=${calls:-0}
  fi
  share="nan nan"
  if [[ -n "$have_perf" ]]; then
    perf record -e cycles:u -q -o "$tmp/perf.data" -- "$bench" --only "$v" --reps 1 --scale 1 \
      >/dev/null 2>&1
    share=$(perf report -i "$tmp/perf.data" --stdio --no-children --sort sym 2>/dev/null |
      awk '
        /^ +[0-9.]+%/ {
          p = $1; sub("%", "", p); s = $NF
          if (s == "tb_invalidate_phys_page_fast_arm") fast += p
          if (s == "tb_invalidate_phys_page_fast_arm" || s ~ /^page_collection_(un)?lock_arm$/ ||
              s ~ /^g_tree_/ || s == "malloc" || s == "_int_free" || s ~ /^cfree/ ||
              s == "free" || s == "_int_malloc" || s == "g_malloc" || s == "g_free")
            tree += p
        }
        END { printf "%.1f %.1f", fast, tree }')
  fi
  read -r fast tree <<<"$share"
  slow=no
  if [[ "$calls" != nan && "$calls" -gt 0 ]]; then slow=taken; fi
  printf '%-20s %8s %8s %12s %14s %10s\n' "$v" "$stores" "$calls" "$fast" "$tree" "$slow"
done
