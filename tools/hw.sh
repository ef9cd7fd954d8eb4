#!/usr/bin/env bash
# The image on a real Nucleo-F411RE through its on-board ST-LINK/V2-1.
#   tools/hw.sh flash ELF   program, verify and reset (OpenOCD; st-flash with
#                           the .bin beside the ELF when OpenOCD is missing or
#                           fails for another reason than a missing probe)
#   tools/hw.sh debug ELF   OpenOCD's GDB server on 127.0.0.1:3333 and
#                           gdb-multiarch on the same ELF (the core halted
#                           after a reset)
# Without a probe on USB both stop with one clear line and exit 1.
set -uo pipefail

mode=${1:-} elf=${2:-}
cfg=board/st_nucleo_f4.cfg
if [ -z "$mode" ] || [ -z "$elf" ]; then
  echo "usage: tools/hw.sh flash|debug ELF" >&2
  exit 2
fi
if [ ! -f "$elf" ]; then
  echo "hw: no image '$elf' (make firmware first)" >&2
  exit 2
fi
no_probe() {
  echo "hw: no ST-LINK found: connect the Nucleo-F411RE's USB (CN1, the debugger side)," \
       "check the ST-LINK jumpers (CN2 both on) and the udev rules for 0483:374b" >&2
  exit 1
}
probe_missing() {  # OpenOCD's and st-flash's words for "nothing on USB"
  grep -qiE "open failed|couldn't find any st-link|no device found|unable to open|LIBUSB_ERROR_NOT_FOUND" <<<"$1"
}

case "$mode" in
  flash)
    if command -v openocd >/dev/null; then
      out=$(openocd -f "$cfg" -c "program $elf verify reset exit" 2>&1)
      code=$?
      if [ $code -eq 0 ]; then
        echo "hw: $elf programmed, verified and started"
        exit 0
      fi
      if probe_missing "$out"; then
        no_probe
      fi
      echo "$out" >&2
      echo "hw: OpenOCD failed (exit $code)" >&2
    fi
    bin=${elf%.elf}.bin
    if command -v st-flash >/dev/null && [ -f "$bin" ]; then
      echo "hw: trying st-flash with $bin"
      out=$(st-flash --reset write "$bin" 0x08000000 2>&1)
      code=$?
      if [ $code -eq 0 ]; then
        echo "hw: $bin written at 0x08000000 and started"
        exit 0
      fi
      probe_missing "$out" && no_probe
      echo "$out" >&2
    fi
    echo "hw: could not program the board" >&2
    exit 1
    ;;
  debug)
    command -v openocd >/dev/null || { echo "hw: openocd is missing (tools/setup.sh --hw)" >&2; exit 1; }
    log=$(mktemp)
    openocd -f "$cfg" -c "gdb_port 3333" -c "tcl_port disabled" -c "telnet_port disabled" >"$log" 2>&1 &
    ocd=$!
    # Wait for the GDB server to listen, or for OpenOCD to give up.
    for _ in $(seq 50); do
      if ! kill -0 $ocd 2>/dev/null; then
        out=$(cat "$log"); rm -f "$log"
        probe_missing "$out" && no_probe
        echo "$out" >&2
        echo "hw: OpenOCD stopped" >&2
        exit 1
      fi
      grep -q "Listening on port 3333" "$log" && break
      sleep 0.1
    done
    gdb-multiarch -q -ex "target extended-remote 127.0.0.1:3333" -ex "monitor reset halt" "$elf"
    kill $ocd 2>/dev/null
    wait $ocd 2>/dev/null
    rm -f "$log"
    ;;
  *)
    echo "usage: tools/hw.sh flash|debug ELF" >&2
    exit 2
    ;;
esac
