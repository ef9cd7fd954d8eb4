#!/usr/bin/env bash
# Unicorn's store path on a bare Cortex-M4 core: builds
# tools/bench/unicorn_stores.cpp, prints MIPS per variant (median of 5,
# rounds interleaved across the variants), then profiles each variant with
# perf and prints the share of host time spent in the per-store
# self-modifying-code check (tb_invalidate_phys_page_fast and the
# page-collection tree it builds and frees: page_collection_lock/unlock,
# g_tree_*, malloc/free).
# Usage: tools/bench/unicorn_stores.sh [--no-perf]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$tmp/unicorn_stores" "$here/unicorn_stores.cpp" -lunicorn
"$tmp/unicorn_stores"
if [[ "${1:-}" == "--no-perf" ]]; then
  exit 0
fi
if ! command -v perf >/dev/null; then
  echo "perf not installed: no profile" >&2
  exit 0
fi
echo
printf '%-20s %12s %14s %10s\n' variant "page_fast %" "check+tree %" "slow path"
for v in $("$tmp/unicorn_stores" --list); do
  perf record -q -o "$tmp/perf.data" -- "$tmp/unicorn_stores" --only "$v" --reps 1 --scale 0.5 \
    >/dev/null 2>&1
  perf report -i "$tmp/perf.data" --stdio --no-children --sort sym 2>/dev/null |
    awk -v v="$v" '
      /^ +[0-9.]+%/ {
        p = $1; sub("%", "", p); s = $NF
        if (s == "tb_invalidate_phys_page_fast_arm") fast += p
        if (s == "tb_invalidate_phys_page_fast_arm" || s ~ /^page_collection_(un)?lock_arm$/ ||
            s ~ /^g_tree_/ || s == "malloc" || s == "_int_free" || s ~ /^cfree/ || s == "free" ||
            s == "_int_malloc" || s == "g_malloc" || s == "g_free")
          tree += p
      }
      END { printf "%-20s %12.1f %14.1f %10s\n", v, fast, tree, (fast > 0.2 ? "taken" : "no") }'
done
