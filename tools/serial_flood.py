#!/usr/bin/env python3
"""A flood into the board's console port, and what the board does with it.

    tools/serial_flood.py SIM ECHO_ELF [--endpoint tcp|pty] [--seconds 10]

Runs SIM with --serial on the echo program (every byte comes back, letters
in upper case), sends bytes as fast as the host takes them for SECONDS,
then, PAUSE seconds later, types a marker line and waits for its echo,
then sends SIGTERM. It
prints the board's resident memory (sampled every 20 ms, and the kernel's
peak), the bytes sent and what the report says was received and dropped,
the host time from the marker to its echo (the board is paced at real
time, so simulated time is never ahead of it), and the host time from
SIGTERM to the board's exit. Exit 1 when a bound is missed: memory 64 MB,
echo within 1 s of the flood's end, SIGTERM 100 ms, the dropped bytes not counted.
"""
import argparse
import errno
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

MARKER = b"\r\nflood-over-7!\r\n"


def rss_kb(pid, key="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("sim")
    ap.add_argument("elf")
    ap.add_argument("--endpoint", choices=["tcp", "pty"], default="tcp")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--pause", type=float, default=0.5,
                    help="seconds between the flood's end and the typed line")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="serial-flood-")
    report = os.path.join(work, "report.json")
    serial = "tcp:0" if a.endpoint == "tcp" else "pty"
    board = subprocess.Popen([a.sim, "--serial", serial, "--time", "100000", "--lcd", "none",
                              "--report", report, a.elf],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    where = None
    for line in board.stderr:
        m = re.match(rb"serial: (\S+)", line)
        if m:
            where = m.group(1).decode()
            break
    if where is None:
        sys.exit("the board printed no serial endpoint")
    threading.Thread(target=lambda: board.stderr.read(), daemon=True).start()

    if a.endpoint == "tcp":
        host, port = where.rsplit(":", 1)
        conn = socket.create_connection((host, int(port)))
        fd = conn.fileno()
        send = lambda b: conn.send(b)
        recv = lambda: conn.recv(65536)
    else:
        fd = os.open(where, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        send = lambda b: os.write(fd, b)
        recv = lambda: os.read(fd, 65536)
    os.set_blocking(fd, False)

    peak = [0]
    stop_sampling = threading.Event()

    def sample():
        while not stop_sampling.is_set():
            peak[0] = max(peak[0], rss_kb(board.pid))
            time.sleep(0.02)
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()

    echoed = bytearray()
    chunk = b"a" * 65536
    sent = 0
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        r, w, _ = select.select([fd], [fd], [], 0.05)
        if w:
            try:
                sent += send(chunk)
            except (BlockingIOError, InterruptedError):
                pass
        if r:
            try:
                echoed += recv()
            except (BlockingIOError, InterruptedError):
                pass
    # The marker, typed once the line has carried what waited in the
    # buffer (4 KiB at 115200 baud: 0.36 s; bytes typed while the buffer is
    # full are dropped, as a UART drops what comes while its buffer is full),
    # written whole, then its echo.
    t_flood_end = time.monotonic()
    pause_end = t_flood_end + a.pause
    while time.monotonic() < pause_end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                recv()
            except (BlockingIOError, InterruptedError):
                pass
    t_marker = time.monotonic()
    rest = MARKER
    while rest:
        try:
            n = send(rest)
            sent += n
            rest = rest[n:]
        except (BlockingIOError, InterruptedError):
            select.select([], [fd], [], 0.05)
    want = MARKER.upper()
    latency = None
    tail = bytearray()
    guard = time.monotonic() + 30
    while time.monotonic() < guard:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                tail += recv()
            except (BlockingIOError, InterruptedError):
                continue
            except OSError as e:
                if e.errno == errno.EIO:
                    continue
                raise
            if want in tail:
                latency = time.monotonic() - t_marker
                break
            del tail[:-len(want)]
    t_term = time.monotonic()
    board.send_signal(signal.SIGTERM)
    # A blocking wait: wait(timeout=) polls with growing sleeps (up to 50
    # ms), which would be counted as the board's.
    guard_kill = threading.Timer(60, board.kill)
    guard_kill.start()
    code = board.wait()
    term_s = time.monotonic() - t_term
    guard_kill.cancel()
    stop_sampling.set()
    sampler.join()
    try:
        with open(report) as f:
            r = json.load(f)
        received = r["serial"]["received_bytes"]
        dropped = r["serial"]["dropped_bytes"]
        warned = r["warning_counts"].get("serial-input-dropped", 0)
    except (OSError, KeyError, ValueError) as e:
        sys.exit(f"no report: {e}")
    print(f"{a.endpoint}: {a.seconds:g} s flood, {sent} bytes sent ({sent / a.seconds / 1e6:.1f} MB/s); "
          f"report: {received} received, {dropped} dropped, warned {warned}")
    print(f"  resident memory: peak sampled {peak[0] / 1024:.1f} MB")
    print(f"  echo of the line typed {a.pause:g} s after the flood: "
          + (f"{latency * 1e3:.0f} ms host time after typing, "
             f"{(t_marker - t_flood_end + latency) * 1e3:.0f} ms after the flood"
             if latency is not None else "NONE"))
    print(f"  SIGTERM to exit: {term_s * 1e3:.1f} ms (exit {code})")
    ok = (peak[0] < 64 * 1024 and latency is not None
          and t_marker - t_flood_end + latency < 1.0 and term_s < 0.1
          and dropped > 0 and warned > 0 and received == sent and code == 143)
    if not ok:
        print(f"  a bound was missed (the report: {report})")
    else:
        shutil.rmtree(work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
