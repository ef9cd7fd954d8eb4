#!/usr/bin/env python3
"""Interrupt latency figures of the board: runs the InterruptLatency core
tests (a 1 kHz SysTick out of main loops of NOPs, loads, stores, divides and
square roots) and prints, per loop, the smallest and largest latency in
cycles and how many distinct values 64 ticks gave.
Usage: tools/latency.py [BUILD_DIR]"""
import re
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build/host"
with tempfile.NamedTemporaryFile(suffix=".xml") as out:
    subprocess.run([f"{build}/model_tests", "--gtest_filter=*InterruptLatency*",
                    f"--gtest_output=xml:{out.name}"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    xml = open(out.name).read()
print(f"{'loop':<24} {'min':>4} {'max':>4} {'distinct':>8}")
pattern = r'<testcase name="[^"]*/(\w+)".*?<property name="latencies" value="([^"]*)"'
for m in re.finditer(pattern, xml, re.S):
    v = [int(x) for x in m.group(2).split()]
    print(f"{m.group(1):<24} {min(v):>4} {max(v):>4} {len(set(v)):>8}")
