#!/usr/bin/env python3
"""The live view's keys at a terminal: the status line lists them, and a
key typed while the board runs is the stimulus of its name, recorded in the
report's injected faults at the time it was typed.

Usage: live_keys_pty.py SIM ELF SCRATCH_DIR  (exit 0 ok, 1 failed)"""
import json
import os
import pty
import select
import shutil
import sys
import time


def main():
    sim, elf, scratch = sys.argv[1:4]
    shutil.rmtree(scratch, ignore_errors=True)  # the test's own: emptied first
    os.makedirs(scratch)
    report = os.path.join(scratch, "live-keys-report.json")
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(sim, [sim, "--lcd", "live", "--time", "1.5", "--report", report, elf])
    text = b""

    def read_for(seconds):
        nonlocal text
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            r, _, _ = select.select([fd], [], [], 0.05)
            if r:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    return False
                if not chunk:
                    return False
                text += chunk
        return True

    def fail(why):
        print("FAIL:", why)
        print(text.decode(errors="replace")[-3000:])
        return 1

    # Wait for the first frame with the keys line, then type.
    start = time.monotonic()
    while b"keys: b click B1" not in text and time.monotonic() - start < 10:
        if not read_for(0.05):
            break
    if b"keys: b click B1" not in text:
        return fail("no keys line in the live view")
    read_for(0.3)
    os.write(fd, b"b")
    read_for(0.3)
    os.write(fd, b"e")
    while read_for(0.2):
        pass
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        return fail(f"exit {os.waitstatus_to_exitcode(status)}")
    with open(report) as f:
        faults = json.load(f)["injected_faults"]
    kinds = [f["kind"] for f in faults]
    if kinds != ["button", "no-expander"]:
        return fail(f"injected faults {kinds}, want button then no-expander")
    if "from the live view" not in faults[0]["description"]:
        return fail("the press is not recorded as the live view's: " + faults[0]["description"])
    if not (0.1 < faults[0]["from_s"] < faults[1]["from_s"] < 1.5):
        return fail(f"times {faults[0]['from_s']}, {faults[1]['from_s']}")
    if b"B1 pressed for 0.1 s" not in text:
        return fail("the status line does not say what the key did")
    print("ok: keys b and e at %.3f s and %.3f s" % (faults[0]["from_s"], faults[1]["from_s"]))
    shutil.rmtree(scratch)  # kept only when the test fails
    return 0


if __name__ == "__main__":
    sys.exit(main())
