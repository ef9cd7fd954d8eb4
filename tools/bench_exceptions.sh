#!/usr/bin/env bash
# Cost of exception entry and return: a test program takes SysTick every
# 100 core cycles from thread mode on the process stack (160,000 entries per
# simulated second); prints the entries per host second over a few runs.
# Usage: tools/bench_exceptions.sh [SIM] [ELF] [RUNS]
set -euo pipefail
sim=${1:-build/host/tarnwick-sim}
elf=${2:-build/host/programs/tickstorm.elf}
runs=${3:-3}
report=$(mktemp)
trap 'rm -f "$report"' EXIT
echo "run  sim_s  host_s  entries  entries_per_host_s"
for i in $(seq 1 "$runs"); do
  "$sim" --time 0.5 --lcd none -q --report "$report" "$elf" >/dev/null 2>&1 || true
  python3 - "$i" "$report" <<'PY'
import json, sys
r = json.load(open(sys.argv[2]))
h = r["host_time_s"]
n = r["cycles"] // 100
print(f'{sys.argv[1]:>3}  {r["sim_time_s"]:.3f}  {h:.3f}  {n:7d}  {n / h:18.0f}  end: {r["end"]}')
PY
done
