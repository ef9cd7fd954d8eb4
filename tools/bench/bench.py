"""The board's speed tables (run by tools/bench.sh, which builds the boards
and the two core programs first).

Every figure is measured on whole processes: wall seconds from start to
exit and the CPU seconds (user + system) the process used, each the median
of the runs. Where two boards or two run lengths are compared they take
turns run by run, so that a change in the machine's load falls on both."""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time


def profile_120s():
    """A random speed profile over 120 s (fixed seed: the same every run)."""
    rng = random.Random(16)
    t, pts = 0.0, []
    while t <= 120:
        pts.append(f"{t:g}:{rng.randint(0, 3000)}")
        t += rng.choice([0.5, 1, 2, 3, 5])
    return ",".join(pts)


class Failed(Exception):
    pass


def run_once(board, args, image, tmp):
    """One whole run: (wall s, cpu s, report) or Failed."""
    rep = os.path.join(tmp, "r.json")
    if os.path.exists(rep):
        os.remove(rep)
    cmd = [board, "--lcd", "none", "-q", "--report", rep, *args, image]
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0 or not os.path.exists(rep):
        raise Failed(f"exit {p.returncode}")
    with open(rep) as f:
        return wall, ru.ru_utime + ru.ru_stime, json.load(f)


class Series:
    """The runs of one board on one case."""

    def __init__(self):
        self.walls, self.cpus, self.report, self.failed = [], [], None, None

    def add(self, board, args, image, tmp):
        if self.failed:
            return
        try:
            w, c, r = run_once(board, args, image, tmp)
        except Failed as e:
            self.failed = str(e)
            return
        self.walls.append(w)
        self.cpus.append(c)
        self.report = r

    @property
    def wall(self):
        return statistics.median(self.walls)

    @property
    def cpu(self):
        return statistics.median(self.cpus)


def interleaved(boards, cases, runs, tmp, repeats=None):
    """Runs every board on every case RUNS times (times repeats[case] if
    given), the boards taking turns (the order of a turn reversed every
    other round). Returns the Series by (board index, case index)."""
    res = {(b, c): Series() for b in range(len(boards)) for c in range(len(cases))}
    repeats = repeats or [1] * len(cases)
    for i in range(runs):
        order = list(range(len(boards)))
        if i % 2:
            order.reverse()
        print(f"  round {i + 1}/{runs}", file=sys.stderr, flush=True)
        for k in range(max(repeats)):
            for c, (name, args, image) in enumerate(cases):
                if k >= repeats[c]:
                    continue
                print(f"    {name}", file=sys.stderr, flush=True)
                for b in order:
                    res[(b, c)].add(boards[b][1], args, image, tmp)
    return res


def fmt_opt(v, layout):
    return "nan" if v is None else format(v, layout)


def side_by_side(a):
    cases = [
        ("default 8 s", ["--time", "8"], a.elf),
        ("120 s", ["--time", "120"], a.elf),
        ("8 s --no-fast-forward", ["--time", "8", "--no-fast-forward"], a.elf),
        ("8 s --encoder-rpm 60", ["--time", "8", "--encoder-rpm", "60"], a.elf),
        ("120 s --encoder-rpm 60", ["--time", "120", "--encoder-rpm", "60"], a.elf),
        ("120 s random profile", ["--time", "120", "--encoder-profile", profile_120s()], a.elf),
        ("MIPS: registers only", ["--time", "4", "--no-fast-forward"], f"{a.tmp}/regs.elf"),
        ("MIPS: load/store", ["--time", "2", "--no-fast-forward"], f"{a.tmp}/ldst.elf"),
    ]
    boards = [("old", a.old), ("new", a.sim)]
    res = interleaved(boards, cases, a.runs, a.tmp)
    speedups = {}
    print(f"Side by side: old = {a.old_label}, new = {a.sim}; median of {a.runs} "
          f"run(s) each, the boards taking turns", flush=True)
    hdr = (f"{'run':24} {'board':5} {'wall_s':>8} {'cpu_s':>8} {'sim_s/wall_s':>12} "
           f"{'Minsn':>8} {'Mskipped':>9} {'MIPS':>7} {'events/sim_s':>12} {'speed-up':>8}")
    print(hdr)
    print("-" * len(hdr))
    for ci, c in enumerate(cases):
        for bi, b in enumerate(boards):
            s = res[(bi, ci)]
            if s.failed:
                print(f"{c[0]:24} {b[0]:5} {'(failed: ' + s.failed + ')':>8}")
                continue
            r = s.report
            sim_s, insn = r["sim_time_s"], r["instructions"]
            skipped = r.get("host_instructions_skipped")
            ev = r.get("host_events")
            executed = insn - (skipped or 0)
            up = ""
            other = res[(0, ci)]
            if b[0] == "new" and not other.failed:
                up = f"{other.wall / s.wall:7.2f}x"
                speedups[c[0]] = other.wall / s.wall
            print(f"{c[0]:24} {b[0]:5} {s.wall:8.3f} {s.cpu:8.3f} {sim_s / s.wall:12.1f} "
                  f"{insn / 1e6:8.2f} {fmt_opt(None if skipped is None else skipped / 1e6, '9.2f'):>9} "
                  f"{executed / s.wall / 1e6:7.1f} "
                  f"{fmt_opt(ev / sim_s if ev is not None else None, '12.0f'):>12} {up:>8}")
    print("wall_s, cpu_s: the whole process (start-up included); MIPS: instructions executed\n"
          "(not skipped) per wall second; speed-up: old wall_s / new wall_s; nan where the\n"
          "board does not report the figure.")
    return speedups


def flat_cost(a):
    lengths = [8, 120, 600] + ([3600] if a.long else [])
    cases = [(f"{t} s", ["--time", str(t)], a.elf) for t in lengths]
    boards = [("new", a.sim)] + ([("old", a.old)] if a.flat_old else [])
    # The short runs are repeated up to the host time of a 600 s run (at
    # most 5 times a round), so that their medians, whose difference is the
    # figure, are not left to one moment's load on the machine.
    repeats = [max(1, min(5, 600 // t)) for t in lengths]
    res = interleaved(boards, cases, a.runs, a.tmp, repeats)
    ratios = {}
    print(f"\nFlat cost: host seconds per simulated second of the display loop after the ramp,\n"
          f"(host(T) - host(8 s)) / (T - 8 s); median of {a.runs} run(s) each, "
          f"{max(repeats)} times as many for T <= 120 s"
          + ("" if a.long else "; LONG=1 adds T = 3,600 s"))
    hdr = (f"{'board':5} {'T_s':>6} {'wall_s':>9} {'cpu_s':>9} {'sim_s/wall_s':>12} "
           f"{'ms_wall/sim_s':>13} {'ms_cpu/sim_s':>12} {'vs_120s':>8}")
    print(hdr)
    print("-" * len(hdr))
    for bi, b in enumerate(boards):
        base = res[(bi, 0)]
        ref = None
        for ci, t in enumerate(lengths):
            s = res[(bi, ci)]
            if s.failed:
                print(f"{b[0]:5} {t:6} {'(failed: ' + s.failed + ')':>9}")
                continue
            line = f"{b[0]:5} {t:6} {s.wall:9.3f} {s.cpu:9.3f} {s.report['sim_time_s'] / s.wall:12.1f}"
            if t != lengths[0] and not base.failed:
                per_wall = (s.wall - base.wall) / (t - lengths[0])
                per_cpu = (s.cpu - base.cpu) / (t - lengths[0])
                if t == 120:
                    ref = per_wall
                vs = f"{per_wall / ref:7.2f}x" if ref else ""
                if ref and b[0] == "new":
                    ratios[t] = per_wall / ref
                line += f" {per_wall * 1e3:13.2f} {per_cpu * 1e3:12.2f} {vs:>8}"
            print(line)
    print("ms_wall/sim_s, ms_cpu/sim_s: host milliseconds (wall, CPU) per simulated second of\n"
          "the display loop; vs_120s: the wall figure against the one from T = 120 s.")
    return ratios


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--elf", required=True)
    p.add_argument("--old", required=True)
    p.add_argument("--old-label", required=True)
    p.add_argument("--runs", type=int, required=True)
    p.add_argument("--tmp", required=True)
    p.add_argument("--long", action="store_true")
    p.add_argument("--flat-old", action="store_true")
    a = p.parse_args()
    print(f"Machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at the start", flush=True)
    speedups = side_by_side(a)
    ratios = flat_cost(a)
    print("\nAgainst the goals for the new board:")
    for name, goal in (("default 8 s", 4), ("120 s", 6), ("120 s random profile", 3)):
        up = speedups.get(name)
        print(f"  {name:22} {fmt_opt(up, '6.2f'):>6}x faster than the old board (goal: {goal}x)")
    if len(ratios) > 1:
        spread = max(abs(r - 1) for r in ratios.values()) * 100
        print(f"  display loop cost, T = {min(ratios)} to {max(ratios)} s: within {spread:.0f} % "
              f"of the 120 s figure (goal: 20 %)")
    print(f"Load average {os.getloadavg()[0]:.2f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
