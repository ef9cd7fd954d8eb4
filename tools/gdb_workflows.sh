#!/usr/bin/env bash
# Everyday GDB workflows against the virtual board, each on a fresh board,
# driven by gdb-multiarch in batch mode; prints one line per workflow with
# its result and what GDB said that shows it.
# Usage: tools/gdb_workflows.sh [SIM] [ELF]
# Exit 0 when every workflow holds, 1 when one does not, 77 without
# gdb-multiarch (a test skipped).
set -uo pipefail
sim=${1:-build/host/tarnwick-sim}
elf=${2:-build/firmware/Tarnwick.elf}
command -v gdb-multiarch >/dev/null || { echo "gdb-multiarch is missing: tools/setup.sh"; exit 77; }
mkdir -p "${TMPDIR:-/tmp}"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gdb-workflows.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
port=$((20000 + RANDOM % 20000))
pass=0
fail=0

# name | board --time | gdb commands (;-separated) | regex GDB's output must match | board exit code
workflows=(
  "break at a function|2|break lcd_init;continue;info registers pc|Breakpoint 1, lcd_init|-"
  "step into a call|2|break main;continue;step;step;step;bt 1|#0 .* at .*|-"
  "next past the time limit|0.02|break main;continue;next;next;next;next;next;next;next;next|exited normally|0"
  "finish out of a function|2|break delay;continue;finish|Breakpoint 1, delay .* lcd_init .. at [^ ]*lcd.cpp:[0-9]+|-"
  "watch a variable (write)|2|watch ms;continue;continue|Old value = 1.*New value = 2|-"
  "watch a variable, stopping before the store|2|monitor watch precise on;watch ms;continue;continue;x/i \$pc|Old value = 1.*New value = 2.*SysTick_Handler|-"
  "rwatch a variable (read)|2|rwatch rms;continue|Hardware read watchpoint 1: rms.*Value = |-"
  "awatch a variable (access)|2|awatch ms;continue;continue|watchpoint 1: ms +Value = 0 +0x[0-9a-f]+ in Reset_Handler|-"
  "watch a peripheral register (TIM2 PSC)|8|watch *(unsigned*)0x40000028;continue|Old value = 0 +New value = [0-9]+|-"
  "rwatch a peripheral register (I2C1 SR1)|8|rwatch *(unsigned short*)0x40005414;continue|0x40005414 +Value = [0-9]+|-"
  "awatch a peripheral register (I2C1 CR1)|8|awatch *(unsigned short*)0x40005400;continue;continue|0x40005400 .*[Vv]alue = [0-9]+|-"
  "five watchpoints: four comparators|2|watch ms;watch rms;watch dir;watch first;watch frequency;continue|Could not insert hardware watchpoint|-"
  "load, monitor reset halt, continue|2|load;monitor reset halt;maintenance flush register-cache;break main;continue|Loading section .isr_vector.*Start address.*Breakpoint 1, main|-"
  "compare-sections after load|2|load;compare-sections|Section .text, range 0x[0-9a-f]+ -- 0x[0-9a-f]+: matched|-"
  "a peripheral register read, no memory outside the map|2|x/wx 0x40023800;x/wx 0x30000000|0x40023800:.0x0000[0-9a-f]{4}.*Cannot access memory at address 0x30000000|-"
  "monitor button click at a breakpoint|2|break lcd_init;continue;monitor button click 0.2;monitor encoder-rpm 60|B1 pressed for 0.2 s .PC13 low.*encoder shaft at 60 rpm|-"
  "monitor reset halt then continue|2|break lcd_init;continue;monitor reset halt;maintenance flush register-cache;info registers pc;continue|core halted at 0x08004244.*pc +0x8004244.*Breakpoint 1, lcd_init|-"
  "monitor time and help|0.5|monitor help;monitor time;monitor time +1;monitor time|time limit 1.500000 s|-"
  "run under extended-remote|2|break lcd_init;run;info registers pc|Breakpoint 1, lcd_init|-"
  "kill|30|break lcd_init;continue;kill|Remote target. killed|137"
  "detach|1|break lcd_init;continue;detach|Remote target. detached|0"
  "Ctrl-C (interrupt)|30|INTERRUPT|Program received signal SIGINT|-"
)

printf '%-42s %-6s %s\n' "workflow" "result" "evidence"
for w in "${workflows[@]}"; do
  IFS='|' read -r name time cmds expect code <<<"$w"
  port=$((port + 1))
  # The Ctrl-C case runs paced at real time: the interrupt comes while the
  # core runs, however fast the machine (an unpaced 30 s run can end before
  # the interrupt's timer).
  pace=0
  [ "$cmds" = INTERRUPT ] && pace=1
  "$sim" --gdb "$port" --lcd none -q --time "$time" --pace "$pace" --report "$tmp/r.json" "$elf" >"$tmp/board.out" 2>&1 &
  board=$!
  for _ in $(seq 50); do grep -q listening "$tmp/board.out" && break; sleep 0.1; done
  target="target remote 127.0.0.1:$port"
  [[ "$name" == *extended-remote* ]] && target="target extended-remote 127.0.0.1:$port"
  args=(-q -batch -ex "set pagination off" -ex "set confirm off" -ex "$target")
  if [ "$cmds" = INTERRUPT ]; then
    # The interrupt arrives while the board runs: GDB sends its Ctrl-C.
    args+=(-ex "python import threading, gdb; threading.Timer(1.0, lambda: gdb.post_event(lambda: gdb.execute('interrupt'))).start()"
           -ex "continue" -ex "info registers pc" -ex "kill")
  else
    IFS=';' read -ra pieces <<<"$cmds"
    for c in "${pieces[@]}"; do args+=(-ex "$c"); done
  fi
  timeout 60 gdb-multiarch "${args[@]}" "$elf" >"$tmp/gdb.out" 2>&1
  # The board ends by itself once GDB is gone (killed, ended, or run on to
  # its time); a board left waiting is stopped.
  for _ in $(seq 100); do kill -0 "$board" 2>/dev/null || break; sleep 0.1; done
  kill -TERM "$board" 2>/dev/null
  wait "$board"
  rc=$?
  flat=$(tr '\n' ' ' <"$tmp/gdb.out")
  ok=1
  grep -Eq "$expect" <<<"$flat" || ok=0
  if [ "$code" != "-" ] && [ "$rc" != "$code" ]; then ok=0; fi
  evidence=$(grep -Eo "$expect" <<<"$flat" | head -1 | tr -s ' ' | cut -c1-70)
  end=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); d=r.get("debugger",{}); print(r["end"], d.get("session",""), "%.3f"%r["sim_time_s"])' "$tmp/r.json" 2>/dev/null)
  if [ $ok = 1 ]; then
    pass=$((pass + 1)); printf '%-42s %-6s %s  [exit %s, end/session/t: %s]\n' "$name" ok "$evidence" "$rc" "$end"
  else
    fail=$((fail + 1)); printf '%-42s %-6s exit %s [%s]\n' "$name" FAIL "$rc" "$end"
    sed 's/^/    | /' "$tmp/gdb.out" | tail -15
  fi
done
echo "$pass ok, $fail failed"
[ $fail = 0 ]
