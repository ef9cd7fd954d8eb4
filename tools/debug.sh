#!/usr/bin/env bash
# make debug: the board waits for GDB, gdb-multiarch opens on it, and when
# GDB ends (quit, Ctrl-D, kill, a crash) the board is stopped.
#   tools/debug.sh SIM ELF PORT TIME PACE [BOARD OPTIONS...]
# PORT 0: a free port, the one the board prints. TIME none: no time limit.
# Ctrl-C goes to GDB alone (a process group of its own holds the terminal),
# which interrupts the core; make and the board never see it. The board's
# own output (warnings, its summary) goes to a log shown once GDB is done,
# so that what GDB prints is not interleaved with it.
set -uo pipefail
if [ $# -lt 5 ]; then
  echo "usage: tools/debug.sh SIM ELF PORT TIME PACE [BOARD OPTIONS...]" >&2
  exit 2
fi
sim=$1 elf=$2 port=$3 time=$4 pace=$5
shift 5
command -v gdb-multiarch >/dev/null || { echo "gdb-multiarch is missing: tools/setup.sh" >&2; exit 2; }
log=$(mktemp "${TMPDIR:-/tmp}/tarnwick-debug.XXXXXX")
board=""
stop_board() {
  if [ -n "$board" ]; then
    kill -TERM "$board" 2>/dev/null
    wait "$board" 2>/dev/null
    board=""
  fi
}
trap 'stop_board; rm -f "$log"' EXIT
trap 'exit 129' HUP
trap 'exit 143' TERM
# A session of its own: no signal from the terminal reaches the board.
setsid "$sim" --gdb "$port" --lcd none --time "$time" --pace "$pace" "$@" "$elf" >"$log" 2>&1 &
board=$!
listening=""
for _ in $(seq 200); do
  listening=$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$log" | head -1)
  [ -n "$listening" ] && break
  kill -0 "$board" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$listening" ]; then
  cat "$log" >&2
  exit 2
fi
port=${listening##*:}
# Job control: GDB runs in a process group of its own, the terminal's
# foreground group while it runs, so Ctrl-C is GDB's alone.
set -m
gdb-multiarch -q -ex "target extended-remote 127.0.0.1:$port" "$elf"
set +m
stop_board
echo "--- the board:"
grep -v '^gdb: ' "$log"  # the session's own lines: GDB said them
exit 0
