#!/usr/bin/env python3
"""Runs the board with a VCD and a report, decodes SCL/SDA of the VCD with
sigrok-cli's i2c decoder and compares the address and data bytes with the
transactions the report lists, in order.

usage: i2c_decode.py SIM ELF WORKDIR [board options...]
WORKDIR is the test's own: emptied first, removed when the bytes agree.
Exit 0: the same bytes; 1: they differ; 77: sigrok-cli is not installed.
Prints the figures either way.
"""
import json
import os
import shutil
import subprocess
import sys
import time

SKIP = 77
# 1 ns timescale; 50 ns samples keep every core cycle (62.5 ns) apart.
DOWNSAMPLE = 50


def expected_from_report(report):
    """The bytes on the bus in order: ('A', address, read, ack) and ('D', byte, ack).
    The master stops at a byte not acknowledged: a transaction that was not
    acknowledged throughout ends with it."""
    out = []
    for t in report["i2c"]["log"]:
        if not t["on_bus"] or t["address"] is None:
            continue
        entries = [["A", t["address"], bool(t["read"]), True]]
        entries += [["D", b, True] for b in t["data"]]
        if not t["acked"]:
            entries[-1][-1] = False
        out.extend(tuple(e) for e in entries)
    return out


def held_windows(report):
    return [(f["from_s"], f["to_s"] if f["to_s"] is not None else float("inf"))
            for f in report["injected_faults"] if f["kind"] == "sda-low"]


def decoded_from_sigrok(vcd):
    """The decoder's addresses and bytes in order, each with its time (s)."""
    cmd = [
        "sigrok-cli", "-I", f"vcd:downsample={DOWNSAMPLE}", "-i", vcd,
        "-C", "I2C1_SCL_PB8,I2C1_SDA_PB9",
        "-P", "i2c:scl=I2C1_SCL_PB8:sda=I2C1_SDA_PB9",
        "-A", "i2c=address-read:address-write:data-read:data-write:ack:nack",
        "--protocol-decoder-samplenum",
    ]
    res = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if res.returncode != 0:
        sys.exit(f"sigrok-cli failed ({res.returncode}): {res.stderr.strip()}")
    out = []
    for line in res.stdout.splitlines():
        # "1162653-1164543 i2c-1: Address write: 27", "... i2c-1: ACK"
        samples, _, rest = line.partition(" ")
        _, _, rest = rest.partition(": ")
        when = int(samples.split("-")[0]) * DOWNSAMPLE * 1e-9
        if rest in ("ACK", "NACK"):
            if out:
                out[-1][0][-1] = rest == "ACK"
            continue
        kind, _, value = rest.rpartition(": ")
        if kind.startswith("Address"):
            out.append((["A", int(value, 16), kind.endswith("read"), None], when))
        elif kind.startswith("Data"):
            out.append((["D", int(value, 16), None], when))
    return [(tuple(e), t) for e, t in out]


def bus_clear_clocks(decoded, windows):
    """Split off what SCL pulses clock while a fault holds SDA low: they read
    as a start and address 0x00 (write, acknowledged), with no data."""
    kept, cleared = [], 0
    for i, (e, t) in enumerate(decoded):
        nxt = decoded[i + 1][0] if i + 1 < len(decoded) else ("A",)
        if (e[:3] == ("A", 0, False) and nxt[0] == "A"
                and any(a <= t <= b for a, b in windows)):
            cleared += 1
            continue
        kept.append(e)
    return kept, cleared


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    sim, elf, work = sys.argv[1], sys.argv[2], sys.argv[3]
    options = sys.argv[4:]
    if shutil.which("sigrok-cli") is None:
        print("skipped: sigrok-cli is not installed (tools/setup.sh --decode installs it)")
        return SKIP
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    vcd = os.path.join(work, "run.vcd")
    rep = os.path.join(work, "run.json")
    run = subprocess.run([sim, "--lcd", "none", "-q", "--vcd", vcd, "--report", rep, *options,
                          elf], capture_output=True, text=True, check=False)
    if run.returncode not in (0, 3):
        sys.exit(f"the board run failed ({run.returncode}): {run.stderr.strip()}")
    with open(rep, encoding="utf-8") as f:
        report = json.load(f)
    expected = expected_from_report(report)
    t0 = time.monotonic()
    raw = decoded_from_sigrok(vcd)
    took = time.monotonic() - t0
    decoded, cleared = bus_clear_clocks(raw, held_windows(report))
    stats = report["i2c"]
    n_addr = sum(1 for e, _ in raw if e[0] == "A")
    print(f"run: {' '.join(options) or '(default)'}; {report['sim_time_s']:.3f} s simulated")
    print(f"report: {stats['transactions']} transactions, {stats['bytes']} bytes "
          f"({stats['data_bytes']} data), {len(report['i2c']['log'])} listed")
    print(f"sigrok i2c decoder: {n_addr} addresses, {len(raw) - n_addr} data bytes "
          f"in {took:.1f} s (vcd:downsample={DOWNSAMPLE})")
    if cleared:
        print(f"set aside: {cleared} address 0x00 clocked by the bus clear while SDA was held low")
    if decoded == expected:
        nacks = sum(1 for e in decoded if not e[-1])
        print(f"same: {len(decoded)} address and data bytes, in order, with their "
              f"acknowledges ({nacks} NACK)")
        shutil.rmtree(work)
        return 0
    for i, (d, e) in enumerate(zip(decoded, expected)):
        if d != e:
            print(f"first difference at byte {i}: decoded {d}, report {e}")
            break
    else:
        print(f"lengths differ: decoded {len(decoded)}, report {len(expected)}")
    return 1


if __name__ == "__main__":
    code = 1
    try:
        code = main()
    finally:
        if code not in (0, SKIP) and len(sys.argv) > 3:
            print(f"files kept in {sys.argv[3]}")
    sys.exit(code)
