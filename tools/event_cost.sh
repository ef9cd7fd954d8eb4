#!/usr/bin/env bash
# What one scheduler event costs the host, from the pop off the queue to the
# last listener (the models only: the core's stop and restart around the
# event are not in it). Samples a run with perf (call chains from DWARF) and
# prints, per board given: host time, events fired, the share of samples
# inside Scheduler::run_until, microseconds per event, and the functions
# that take most of it. A benchmark, not a test: the figures depend on the
# machine; compare boards in one call.
# Usage: tools/event_cost.sh [ELF] [SIM ...]    (extra board options: ARGS="...")
# Default run: 40 s of a random speed profile (many encoder edges).
set -euo pipefail
elf=${1:-build/firmware/Tarnwick.elf}
shift || true
[ $# -gt 0 ] || set -- build/host/tarnwick-sim
command -v perf >/dev/null || { echo "event_cost: perf (linux-perf) is needed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -z "${ARGS:-}" ]; then
  ARGS="--time 40 --encoder-profile $(python3 -c '
import random
rng, t, pts = random.Random(16), 0.0, []
while t <= 40:
    pts.append(f"{t:g}:{rng.randint(0, 3000)}")
    t += rng.choice([0.5, 1, 2, 3, 5])
print(",".join(pts))')"
fi
for sim in "$@"; do
  # shellcheck disable=SC2086
  perf record -q --call-graph dwarf,16384 -F 1000 -o "$tmp/perf.data" \
    "$sim" --lcd none -q --report "$tmp/r.json" $ARGS "$elf" >/dev/null 2>&1
  perf script -i "$tmp/perf.data" 2>/dev/null | c++filt >"$tmp/stacks.txt"
  python3 - "$sim" "$tmp/stacks.txt" "$tmp/r.json" <<'PY'
import collections, json, re, sys
sim, stacks, rep = sys.argv[1:4]
r = json.load(open(rep))
samples, cur = [], None
for line in open(stacks, errors="replace"):
    if not line.startswith(("\t", " ")):
        if line.strip() == "":
            if cur:
                samples.append(cur)
            cur = None
        else:
            cur = []
        continue
    m = re.match(r"\s+[0-9a-f]+ (.*?)(\+0x[0-9a-f]+)? \(", line)
    if m and cur is not None:
        cur.append(m.group(1))
if cur:
    samples.append(cur)
key = "tw::Scheduler::run_until"
inside = [s for s in samples if any(f.startswith(key) for f in s)]
share = len(inside) / max(1, len(samples))
events = r["host_events"]
print(f"{sim}")
print(f"  host {r['host_time_s']:.3f} s, {events} events ({events / r['sim_time_s']:.0f} per simulated s)")
print(f"  {len(inside)} of {len(samples)} samples in the event path ({100 * share:.1f} %): "
      f"about {share * r['host_time_s'] / max(1, events) * 1e6:.3f} us per event")
incl = collections.Counter()
for s in inside:
    top = max(i for i, f in enumerate(s) if f.startswith(key))
    for f in set(s[:top]):
        if f.startswith("tw::"):
            incl[f.split("(")[0]] += 1
for f, n in incl.most_common(8):
    print(f"    {100 * n / max(1, len(inside)):5.1f} %  {f}")
PY
done
