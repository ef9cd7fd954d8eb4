#!/usr/bin/env bash
# Speed of the virtual board, the new one beside an older build, in one run
# on the same machine: the default 8 s run, 120 s, --no-fast-forward,
# --encoder-rpm 60, a 120 s random speed profile, and the core's speed on a
# register-only and a load/store loop (every instruction executed).
# Figures per run: host seconds (median of RUNS), simulated seconds per
# host second, instructions executed and skipped, events per simulated
# second; and how many times faster the new board is.
# Usage: tools/bench.sh [SIM] [ELF] [OLD_SIM] [RUNS]
set -euo pipefail
sim=${1:-build/host/tarnwick-sim}
elf=${2:-build/firmware/Tarnwick.elf}
old=${3:-/work/baseline/tarnwick-sim}
runs=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for p in regs ldst; do
  arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O1 -ffreestanding -nostdlib -nostartfiles \
    -T "$here/../tests/programs/program.ld" -o "$tmp/$p.elf" "$here/bench/$p.c"
done
exec python3 - "$sim" "$elf" "$old" "$runs" "$tmp" <<'PY'
import json, os, random, statistics, subprocess, sys
sim, elf, old, runs, tmp = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
rng = random.Random(16)
t, pts = 0.0, []
while t <= 120:
    pts.append(f"{t:g}:{rng.randint(0, 3000)}")
    t += rng.choice([0.5, 1, 2, 3, 5])
profile = ",".join(pts)
cases = [
    ("default 8 s", ["--time", "8"], elf),
    ("120 s", ["--time", "120"], elf),
    ("8 s --no-fast-forward", ["--time", "8", "--no-fast-forward"], elf),
    ("8 s --encoder-rpm 60", ["--time", "8", "--encoder-rpm", "60"], elf),
    ("120 s --encoder-rpm 60", ["--time", "120", "--encoder-rpm", "60"], elf),
    ("120 s random profile", ["--time", "120", "--encoder-profile", profile], elf),
    ("MIPS: registers only", ["--time", "4", "--no-fast-forward"], f"{tmp}/regs.elf"),
    ("MIPS: load/store", ["--time", "2", "--no-fast-forward"], f"{tmp}/ldst.elf"),
]
def run(board, args, image):
    rep = f"{tmp}/r.json"
    hosts, r = [], None
    for _ in range(runs):
        if os.path.exists(rep):
            os.remove(rep)
        p = subprocess.run([board, "--lcd", "none", "-q", "--report", rep, *args, image],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if p.returncode != 0 or not os.path.exists(rep):
            return None
        r = json.load(open(rep))
        hosts.append(r["host_time_s"])
    r["host_time_s"] = statistics.median(hosts)
    return r
hdr = (f"{'run':24} {'board':5} {'host_s':>8} {'sim_s/host_s':>12} {'Minsn':>8} "
       f"{'Mskipped':>9} {'MIPS':>7} {'events/sim_s':>12} {'speed-up':>8}")
print(hdr)
print("-" * len(hdr))
for name, args, image in cases:
    res = {}
    for tag, board in (("old", old), ("new", sim)):
        r = res[tag] = run(board, args, image) if os.path.exists(board) else None
        if r is None:
            print(f"{name:24} {tag:5} {'(failed)':>8}")
            continue
        h, s = r["host_time_s"], r["sim_time_s"]
        insn = r["instructions"]
        skipped = r.get("host_instructions_skipped")
        executed = insn - (skipped or 0)
        ev = r.get("host_events")
        up = ""
        if tag == "new" and res.get("old"):
            up = f"{res['old']['host_time_s'] / h:7.2f}x"
        print(f"{name:24} {tag:5} {h:8.3f} {s / h:12.1f} {insn / 1e6:8.2f} "
              f"{(skipped / 1e6 if skipped is not None else float('nan')):9.2f} "
              f"{executed / h / 1e6:7.1f} {(ev / s if ev is not None else float('nan')):12.0f} {up:>8}")
print("\nMIPS: instructions executed (not skipped) per host second; skipped and events: "
      "nan where the board does not report them.")
PY
