#!/usr/bin/env bash
# Speed of the virtual board, the new one beside an older build, in one run
# on the same machine (tools/bench/bench.py prints the tables):
#
# 1. side: old and new board side by side on the shipped image (the default
#    8 s run, 120 s, --no-fast-forward, --encoder-rpm 60 for 8 s and 120 s,
#    a 120 s random speed profile) and on programs written the way users
#    write theirs (tests/programs/bench): the 100 MHz application with a
#    tick-getter delay (10 s), the pre-emptive scheduler with a busy idle
#    task and with a WFI idle task (30 s each). Per run: wall and CPU
#    seconds of the whole process (median of RUNS; the two boards take
#    turns), simulated seconds per wall second, instructions retired and
#    skipped, instructions executed per wall second, events per simulated
#    second, and how many times faster the new board is.
# 2. kernels: MIPS of the compute kernels (register loop, CRC32, shell sort,
#    float, load/store; each also with a 1 kHz SysTick) net of start-up, on
#    both boards with --no-fast-forward and in the default mode, beside
#    QEMU's (Debian's qemu-system-arm, -M netduinoplus2, a Cortex-M4;
#    installed here by tools/setup.sh --qemu) on the kernels without the
#    tick, built to stop after a number of passes through semihosting.
# 3. flat: host seconds per simulated second of the display loop after the
#    ramp, (host(T) - host(8 s)) / (T - 8 s), for T = 120 s and 600 s, and
#    with LONG=1 also 3,600 s; the new board (FLAT_OLD=1: the old one too).
# 4. watched: the default 8 s run without checks and with a counter, an LCD
#    check and a no-warning check (the new board, taking turns).
# Then the figures against the goals.
#
# Usage: tools/bench.sh [SIM] [ELF] [OLD_SIM] [RUNS]
#   OLD_SIM: the older board's executable. Empty or not given: the board of
#   revision OLD (environment, default 8f10847: the tree before the work on
#   the speed of users' programs) is built in build/bench-old-<rev>
#   (tools/bench/build_old.sh) or reused from there.
#   PARTS (environment): which tables, e.g. PARTS=kernels (default
#   side,kernels,flat,watched). The benchmark programs are the host build's, in the
#   directory programs/ beside SIM.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sim=${1:-build/host/tarnwick-sim}
elf=${2:-build/firmware/Tarnwick.elf}
old=${3:-}
runs=${4:-3}
rev=${OLD:-8f10847}
parts=${PARTS:-side,kernels,flat,watched}
long=${LONG:-}
flat_old=${FLAT_OLD:-}

if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "bench: RUNS must be a positive whole number, not '$runs'" >&2
  exit 2
fi
programs=$(dirname "$sim")/programs
for f in "$sim" "$elf" "$programs/hal100.elf" "$programs/kernel_regs.elf"; do
  if [ ! -f "$f" ]; then
    echo "bench: $f does not exist (make firmware host builds it)" >&2
    exit 2
  fi
done
case ",$parts," in
  *,kernels,*) "$here/setup.sh" --qemu ;;
esac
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
exec python3 "$here/bench/bench.py" --sim "$sim" --elf "$elf" --old "$old" --old-label "$label" \
  --runs "$runs" --tmp "$tmp" --programs "$programs" --bench-src "$here/../tests/programs/bench" \
  --parts "$parts" ${long:+--long} ${flat_old:+--flat-old}
