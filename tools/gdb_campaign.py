#!/usr/bin/env python3
"""GDB connections with restarts, against a board built with the sanitizers.

    tools/gdb_campaign.py SIM ELF [--connections 200] [--seed 25]

Each connection starts SIM with --gdb 0, expectations (a pin, a counter, no
warning of any kind), the report, the trace and the waveforms, then plays a
random session: restarts (monitor reset, monitor reset halt, R, vRun in
extended mode) interleaved with continues (to the time limit, or cut by a
Ctrl-C), steps, breakpoints, register and memory reads, monitor commands,
and an end: kill, detach or the client going away (the board then runs on
to its time). It counts what the sanitizers said on standard error
(AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer) and whether
every run wrote its report whole. Exit 1 on any sanitizer report, missing
report, or session cut short before the server said the run was over.
Build SIM with `make fuzz` (build/fuzz/tarnwick-sim has ASan and UBSan).
"""
import argparse
import json
import os
import random
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def checksum(data):
    return sum(data) & 0xFF


class Client:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ack = True
        self.buf = b""
        self.ended = False  # the server said the run is over (W or X)

    def raw(self, b):
        self.s.sendall(b)

    def send(self, data):
        d = data.encode("latin-1")
        self.raw(b"$" + d + b"#%02x" % checksum(d))
        if self.ack:
            self._byte()  # '+'

    def _byte(self):
        while not self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    def reply(self):
        """The next packet that is not console output."""
        while True:
            while self._byte() != b"$":
                pass
            data = b""
            while True:
                c = self._byte()
                if c == b"#":
                    break
                data += c
            self._byte()
            self._byte()
            if self.ack:
                self.raw(b"+")
            if data.startswith(b"O") and data != b"OK":
                continue
            if data[:1] in (b"W", b"X"):
                self.ended = True
            return data.decode("latin-1")

    def ask(self, data):
        self.send(data)
        return self.reply()

    def close(self):
        self.s.close()


def monitor(cmd):
    return "qRcmd," + cmd.encode().hex()


def session(c, rng, stats):
    c.ask("qSupported:multiprocess+;swbreak+;hwbreak+")
    if rng.random() < 0.5:
        c.ask("QStartNoAckMode")
        c.ack = False
    extended = rng.random() < 0.4
    if extended:
        c.ask("!")
    c.ask("?")
    for _ in range(rng.randint(4, 24)):
        op = rng.choice(["cont", "cont", "cont-interrupt", "step", "reset", "reset-halt",
                         "restart", "regs", "mem", "break", "warnings", "time"])
        if op == "cont":
            stats["continues"] += 1
            c.ask("c")
        elif op == "cont-interrupt":
            stats["continues"] += 1
            c.send("c")
            time.sleep(rng.uniform(0, 0.02))
            c.raw(b"\x03")
            c.reply()
        elif op == "step":
            c.ask("s")
        elif op == "reset":
            stats["restarts"] += 1
            c.ask(monitor("reset"))
        elif op == "reset-halt":
            stats["restarts"] += 1
            c.ask(monitor("reset halt"))
        elif op == "restart":
            stats["restarts"] += 1
            if extended:
                c.ask("vRun;")
            else:
                c.send("R00")  # no reply
        elif op == "regs":
            c.ask("g")
        elif op == "mem":
            c.ask(rng.choice(["m20000000,40", "m8000000,100", "m40004400,8", "me000ed00,40"]))
        elif op == "break":
            c.ask("Z0,%x,2" % (0x08000000 + 2 * rng.randrange(0x4000)))
        elif op == "warnings":
            c.ask(monitor("warnings"))
        elif op == "time":
            c.ask(monitor("time +%g" % rng.choice([0.001, 0.01, 0.05])))
    end = rng.choice(["kill", "detach", "gone"])
    stats[end] += 1
    if end == "kill":
        c.send("k")
    elif end == "detach":
        c.ask("D")
    c.close()


SANITIZER = re.compile(rb"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("sim")
    ap.add_argument("elf")
    ap.add_argument("--connections", type=int, default=200)
    ap.add_argument("--seed", type=int, default=25)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    work = tempfile.mkdtemp(prefix="gdb-campaign-")
    stats = dict(continues=0, restarts=0, kill=0, detach=0, gone=0, reports=0,
                 sanitizer=0, protocol=0, ended=0)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               UBSAN_OPTIONS="print_stacktrace=1")
    t0 = time.monotonic()
    for i in range(a.connections):
        rep = os.path.join(work, f"r{i}.json")
        err = open(os.path.join(work, f"e{i}.txt"), "wb+")
        t_run = rng.choice(["0.05", "0.2", "0.5"])
        p = subprocess.Popen([a.sim, "--gdb", "0", "--time", t_run, "--lcd", "none", "-q",
                              "--report", rep, "--trace", os.devnull, "--vcd", os.devnull,
                              "--expect-pin", "PA0=1", "--expect-counter", "/i2c/nacks == 0",
                              "--no-warning", "any", a.elf],
                             stdout=subprocess.DEVNULL, stderr=err, env=env)
        port = None
        guard = time.monotonic() + 60
        while port is None and time.monotonic() < guard and p.poll() is None:
            err.seek(0)
            m = re.search(rb"listening on 127\.0\.0\.1:(\d+)", err.read())
            if m:
                port = int(m.group(1))
            else:
                time.sleep(0.01)
        if port is not None:
            c = None
            try:
                c = Client(port)
                session(c, rng, stats)
            except (EOFError, OSError):
                # After the run's end (not extended: the session ends with
                # it) the server is gone, as it should be; before it, the
                # session was cut short.
                if c is not None and c.ended:
                    stats["ended"] += 1
                else:
                    stats["protocol"] += 1
                    print(f"connection {i}: session cut short before the run ended",
                          file=sys.stderr)
        try:
            p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            stats["protocol"] += 1
        err.seek(0)
        text = err.read()
        err.close()
        if SANITIZER.search(text):
            stats["sanitizer"] += 1
            print(f"connection {i}: sanitizer report in {err.name}", file=sys.stderr)
        try:
            with open(rep) as f:
                r = json.load(f)
            if "debugger" in r and "expectations" in r:
                stats["reports"] += 1
        except (OSError, ValueError):
            print(f"connection {i}: no whole report ({rep}), exit {p.returncode}",
                  file=sys.stderr)
    s = stats
    print(f"{a.connections} connections in {time.monotonic() - t0:.0f} s: "
          f"{s['restarts']} restarts, {s['continues']} continues, {s['kill']} kills, "
          f"{s['detach']} detaches, {s['gone']} clients gone, {s['ended']} sessions ended by the "
          f"run's end; reports written {s['reports']}, sanitizer reports {s['sanitizer']}, "
          f"sessions cut short {s['protocol']}")
    ok = s["sanitizer"] == 0 and s["reports"] == a.connections and s["protocol"] == 0
    if ok:
        shutil.rmtree(work)
    else:
        print(f"reports and standard error of each run: {work}", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
