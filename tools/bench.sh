#!/usr/bin/env bash
# Speed of the virtual board, the new one beside an older build, in one run
# on the same machine. Two tables:
#
# 1. Side by side, old and new board on the same image: the default 8 s run,
#    120 s, --no-fast-forward, --encoder-rpm 60 (8 s and 120 s), a 120 s
#    random speed profile, and the core's speed on a register-only and a
#    load/store loop (every instruction executed). Per run: wall and CPU
#    seconds of the whole process (median of RUNS; the two boards take turns,
#    run by run), simulated seconds per wall second, instructions retired and
#    skipped, instructions executed per wall second, events per simulated
#    second, and how many times faster the new board is.
# 2. The flat cost (new board; with FLAT_OLD=1 the old one too): host
#    seconds per simulated second of the display loop after the ramp,
#    (host(T) - host(8 s)) / (T - 8 s), for T = 120 s and 600 s, and with
#    LONG=1 also 3,600 s (minutes per run); and each against the 120 s figure.
#
# Usage: tools/bench.sh [SIM] [ELF] [OLD_SIM] [RUNS]
#   OLD_SIM: the older board's executable. Empty or not given: the board of
#   revision OLD (environment, default 8f00c58, the tree before the speed
#   work) is built in build/bench-old-<rev> (tools/bench/build_old.sh) or
#   reused from there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sim=${1:-build/host/tarnwick-sim}
elf=${2:-build/firmware/Tarnwick.elf}
old=${3:-}
runs=${4:-3}
rev=${OLD:-8f00c58}
long=${LONG:-}
flat_old=${FLAT_OLD:-}

if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "bench: RUNS must be a positive whole number, not '$runs'" >&2
  exit 2
fi
for f in "$sim" "$elf"; do
  if [ ! -f "$f" ]; then
    echo "bench: $f does not exist (make firmware sim builds it)" >&2
    exit 2
  fi
done
if [ -z "$old" ]; then
  dir=$("$here/bench/build_old.sh" "$rev" sim)
  old=$dir/host/tarnwick-sim
  label="revision $rev"
else
  if [ ! -x "$old" ]; then
    echo "bench: the older board $old does not exist or is not executable" >&2
    exit 2
  fi
  label=$old
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for p in regs ldst; do
  arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O1 -ffreestanding -nostdlib -nostartfiles \
    -T "$here/../tests/programs/program.ld" -o "$tmp/$p.elf" "$here/bench/$p.c"
done
exec python3 "$here/bench/bench.py" --sim "$sim" --elf "$elf" --old "$old" --old-label "$label" \
  --runs "$runs" --tmp "$tmp" ${long:+--long} ${flat_old:+--flat-old}
