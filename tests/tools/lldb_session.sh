#!/usr/bin/env bash
# LLDB as the client of the board's GDB server: connect (gdb-remote),
# break at main, step, continue to the time limit, detach. Each stop must
# come in its order, and the board must end as a detached session does.
# Usage: lldb_session.sh SIM ELF SCRATCH_DIR   (exit 77 without lldb)
# SCRATCH_DIR is the test's own: emptied first, removed when the test passes.
set -uo pipefail
sim=$1 elf=$2 dir=$3
command -v lldb >/dev/null || { echo "skipped: lldb is missing (tools/setup.sh)"; exit 77; }
rm -rf "$dir" && mkdir -p "$dir" || exit 1
"$sim" --gdb 0 --lcd none -q --time 0.05 --report "$dir/report.json" "$elf" >"$dir/board.out" 2>&1 &
board=$!
trap 'kill -KILL $board 2>/dev/null' EXIT
port=""
for _ in $(seq 100); do
  port=$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$dir/board.out" | head -1 | sed 's/.*://')
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "FAIL: the board did not listen"; cat "$dir/board.out"; exit 1; }
timeout 60 lldb -b -o "gdb-remote 127.0.0.1:$port" -o "breakpoint set --name main" \
  -o "continue" -o "register read pc" -o "thread step-in" -o "register read pc" \
  -o "breakpoint delete --force" -o "continue" -o "detach" "$elf" >"$dir/lldb.out" 2>&1
for _ in $(seq 100); do kill -0 $board 2>/dev/null || break; sleep 0.05; done
wait $board
rc=$?
trap - EXIT
# The stops in order, as one line of text.
flat=$(tr '\n' ' ' <"$dir/lldb.out")
main=$(grep -m1 -o 'address = 0x[0-9a-f]*' "$dir/lldb.out" | sed 's/address = //')
order="stop reason = breakpoint 1\.1.*pc = ${main}.*stop reason = step in.*pc = 0x[0-9a-f]*.*time limit of 0\.050000 s reached.*stop reason = trace.*Process 1 detached"
if [ -z "$main" ] || ! grep -Eq "$order" <<<"$flat"; then
  echo "FAIL: LLDB's session is not connect, break at main, step, limit, detach"
  cat "$dir/lldb.out"
  exit 1
fi
# The step moved the PC off main's first instruction.
pcs=$(grep -o 'pc = 0x[0-9a-f]*' "$dir/lldb.out" | sed 's/pc = //' | tr '\n' ' ')
read -r pc_main pc_step _ <<<"$pcs"
if [ "$pc_main" = "$pc_step" ]; then
  echo "FAIL: the step did not move the PC ($pcs)"
  exit 1
fi
session=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["debugger"]["session"])' "$dir/report.json" 2>/dev/null)
if [ "$rc" != 0 ] || [ "$session" != detached ]; then
  echo "FAIL: the board ended with exit $rc, session '$session' (want 0, detached)"
  cat "$dir/board.out"
  exit 1
fi
rm -rf "$dir"
echo "ok: LLDB connected, stopped at main ($pc_main), stepped to $pc_step, reached the limit, detached"
