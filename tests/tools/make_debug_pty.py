#!/usr/bin/env python3
"""`make debug` at a terminal, as a user drives it: continue, Ctrl-C (GDB
reports SIGINT; make and the board are not interrupted), quit -> make exits
0 and no board process is left.

Usage: make_debug_pty.py SOURCE_DIR BUILD_DIR SCRATCH_DIR
Exit 0 on success, 1 on failure (with the session's text), 77 when
gdb-multiarch is missing."""
import os
import pty
import re
import select
import shutil
import signal
import sys
import time


def main():
    src, build, scratch = sys.argv[1:4]
    if shutil.which("gdb-multiarch") is None:
        print("skipped: gdb-multiarch is missing")
        return 77
    shutil.rmtree(scratch, ignore_errors=True)  # the test's own: emptied first
    os.makedirs(scratch)
    report = os.path.join(scratch, "debug-report.json")
    # The Makefile takes BUILD relative to the source tree.
    argv = ["make", "-C", src, "debug", "BUILD=" + os.path.relpath(build, src), "GDB_PORT=0",
            "ARGS=--report " + report]
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "dumb"
        os.execvp(argv[0], argv)
    text = b""

    def expect(pattern, timeout):
        nonlocal text
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if re.search(pattern, text):
                return True
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                text += chunk
        return re.search(pattern, text) is not None

    def fail(why):
        print("FAIL:", why)
        print(text.decode(errors="replace"))
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return 1

    def boards():
        """tarnwick-sim processes of this test (its report path on their command line)."""
        found = []
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                with open(f"/proc/{p}/cmdline", "rb") as f:
                    cmd = f.read().split(b"\0")
            except OSError:
                continue
            if any(report.encode() == a for a in cmd) and any(b"tarnwick-sim" in a for a in cmd):
                found.append(int(p))
        return found

    # make builds what is missing first: generous.
    if not expect(rb"\(gdb\) ", 240):
        return fail("no GDB prompt")
    if not boards():
        return fail("no board running under make debug")
    os.write(fd, b"continue\n")
    if not expect(rb"Continuing\.", 20):
        return fail("continue not taken")
    time.sleep(1.0)
    # Still running: paced at real time, no time limit (an 8 s run unpaced
    # would have stopped at its limit long ago).
    if re.search(rb"time limit", text):
        return fail("the board stopped at a time limit")
    os.write(fd, b"\x03")  # the terminal's interrupt character
    if not expect(rb"Program received signal SIGINT", 20):
        return fail("Ctrl-C not reported to GDB as SIGINT")
    if not expect(rb"\(gdb\) $", 10):
        return fail("no prompt after the interrupt")
    if not boards():
        return fail("the board ended on Ctrl-C")
    os.write(fd, b"quit\n")
    if expect(rb"\(y or n\)", 10):
        os.write(fd, b"y\n")
    expect(rb"\Z\A", 20)  # read to the end
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if re.search(rb"make(\[\d+\])?: \*\*\*", text):
        return fail("make was interrupted")
    if code != 0:
        return fail(f"make exited {code}")
    for _ in range(50):
        if not boards():
            break
        time.sleep(0.1)
    if boards():
        return fail(f"board processes left: {boards()}")
    if not os.path.exists(report):
        return fail("the board wrote no report")
    print("ok: continue, Ctrl-C (SIGINT in GDB), quit: make exited 0, no board left")
    shutil.rmtree(scratch)  # kept only when the test fails
    return 0


if __name__ == "__main__":
    sys.exit(main())
