#!/usr/bin/env bash
# Speed of the virtual board on the default run (8 simulated seconds of the
# shipped image, motor-driven encoder): simulated seconds per host second
# and simulated core cycles per host second, over a few runs.
# Usage: tools/bench.sh [SIM] [ELF] [RUNS]
set -euo pipefail
sim=${1:-build/host/tarnwick-sim}
elf=${2:-build/firmware/Tarnwick.elf}
runs=${3:-3}
report=$(mktemp)
trap 'rm -f "$report"' EXIT
echo "run  sim_s  host_s  realtime_x  Mcycles_per_host_s  Minstructions_per_host_s"
for i in $(seq 1 "$runs"); do
  "$sim" --time 8 --lcd none -q --report "$report" "$elf" >/dev/null
  python3 - "$i" "$report" <<'PY'
import json, sys
r = json.load(open(sys.argv[2]))
h = r["host_time_s"]
print(f'{sys.argv[1]:>3}  {r["sim_time_s"]:.3f}  {h:.3f}  {r["sim_time_s"]/h:10.2f}  '
      f'{r["cycles"]/h/1e6:18.1f}  {r["instructions"]/h/1e6:24.1f}')
PY
done
