#!/usr/bin/env bash
# CPU time of the test suite, this tree's beside an older revision's: the
# user and system CPU seconds of `ctest` (every test process it waits for
# included) on the current build and on the older revision's own build with
# its own tests. The two suites take turns, run by run; medians of RUNS.
# A benchmark, not a test: the figures depend on the machine and its load.
#
# Usage: tools/bench_tests.sh [HOST_BUILD] [RUNS]
#   HOST_BUILD: the current tree's host build (default build/host, built
#   with its image first: make firmware host).
#   environment: OLD (default 8f00c58, the tree before the speed work), whose
#   image, board and tests are built in build/bench-old-<rev>
#   (tools/bench/build_old.sh) or reused from there; JOBS (default 6), the
#   ctest -j of both suites.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
new=${1:-build/host}
runs=${2:-3}
rev=${OLD:-8f00c58}
jobs=${JOBS:-6}

if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "bench_tests: RUNS must be a positive whole number, not '$runs'" >&2
  exit 2
fi
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "bench_tests: JOBS must be a positive whole number, not '$jobs'" >&2
  exit 2
fi
if [ ! -f "$new/CTestTestfile.cmake" ]; then
  echo "bench_tests: $new is not a built host tree (make firmware host builds build/host)" >&2
  exit 2
fi
old=$(JOBS=$jobs "$here/bench/build_old.sh" "$rev" all)/host

exec python3 - "$old" "$new" "$rev" "$runs" "$jobs" <<'PY'
import os, re, resource, statistics, subprocess, sys, tempfile, time
old, new, rev, runs, jobs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]

def ctest(build):
    """One ctest run: wall, user and system CPU seconds, tests, failed."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    with tempfile.TemporaryFile(mode="w+") as log:
        subprocess.run(["ctest", "-j", jobs], cwd=build, stdout=log, stderr=subprocess.STDOUT)
        wall = time.perf_counter() - t0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        log.seek(0)
        m = re.search(r"tests passed, (\d+) tests? failed out of (\d+)", log.read())
    tests, failed = (int(m.group(2)), int(m.group(1))) if m else (0, None)
    return (wall, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime,
            tests, failed)

suites = [(f"old ({rev})", old), (f"new ({new})", new)]
res = {name: [] for name, _ in suites}
print(f"Machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at the start; "
      f"ctest -j {jobs}, median of {runs} run(s) each, the suites taking turns", flush=True)
for i in range(runs):
    for name, build in (suites if i % 2 == 0 else suites[::-1]):
        print(f"  round {i + 1}/{runs}: {name}", file=sys.stderr, flush=True)
        res[name].append(ctest(build))

hdr = f"{'suite':34} {'tests':>6} {'failed':>6} {'wall_s':>8} {'user_s':>8} {'sys_s':>8} {'cpu_s':>8}"
print(hdr)
print("-" * len(hdr))
cpu = {}
for name, _ in suites:
    r = res[name]
    med = lambda k: statistics.median(x[k] for x in r)
    cpu[name] = statistics.median(x[1] + x[2] for x in r)
    failed = "?" if any(x[4] is None for x in r) else str(max(x[4] for x in r))
    print(f"{name:34} {r[-1][3]:6} {failed:>6} {med(0):8.2f} {med(1):8.2f} {med(2):8.2f} "
          f"{cpu[name]:8.2f}")
o, n = (cpu[name] for name, _ in suites)
if o > 0:
    d = (1 - n / o) * 100
    print(f"CPU time new / old: {n / o:.2f} ({abs(d):.0f} % {'less' if d >= 0 else 'more'})")
print("cpu_s: user + system seconds of ctest and every test it ran; failed: the most of any run "
      "(? where ctest printed no summary).")
print(f"Load average {os.getloadavg()[0]:.2f} at the end")
PY
