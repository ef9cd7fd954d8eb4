"""The board's speed tables (run by tools/bench.sh, which builds the older
board first; the benchmark programs are the host build's).

Every figure is measured on whole processes: wall seconds from start to
exit and the CPU seconds (user + system) the process used, each the median
of the runs. Where two boards or two run lengths are compared they take
turns run by run, so that a change in the machine's load falls on both."""
import argparse
import json
import os
import random
import shutil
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


def program(a, name):
    return os.path.join(a.programs, name + ".elf")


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
        # Programs written as users write them (tests/programs/bench), at 100 MHz.
        ("hal100 10 s", ["--time", "10"], program(a, "hal100")),
        ("sched busy idle 30 s", ["--time", "30"], program(a, "sched")),
        ("sched WFI idle 30 s", ["--time", "30"], program(a, "sched_wfi")),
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


KERNELS = ["regs", "crc32", "sort", "float", "ldst"]


def passes_of(report):
    """Passes a kernel completed: LD2 changes state after each (on after
    the first, third, ...)."""
    ld2 = report["ld2"]
    return 2 * ld2["turned_on"] - (1 if ld2["on"] else 0)


def run_qemu(elf, tmp):
    """One QEMU run of a kernel built to stop after its passes: wall s."""
    cmd = ["qemu-system-arm", "-M", "netduinoplus2", "-nographic", "-monitor", "none",
           "-serial", "null", "-semihosting-config", "enable=on,target=native", "-kernel", elf]
    t0 = time.perf_counter()
    try:
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    except subprocess.TimeoutExpired:
        raise Failed("no exit within 300 s")
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        raise Failed(f"exit {p.returncode}")
    return wall


def qemu_mips(a, per_pass):
    """QEMU's MIPS on each kernel, net of its start-up: two builds that stop
    after N1 and N2 passes (about a.qemu_insns[0] and [1] instructions, as
    many a pass as the board counted), (N2 - N1) * per pass / (wall(N2) -
    wall(N1)), medians of RUNS, the two lengths taking turns."""
    out = {}
    if shutil.which("qemu-system-arm") is None:
        print("qemu-system-arm is not installed (tools/setup.sh --qemu): no QEMU column",
              file=sys.stderr)
        return out
    builds = {}
    for n, k in enumerate(KERNELS, start=1):
        if not per_pass.get(k):
            continue
        counts = [max(1, round(i / per_pass[k])) for i in a.qemu_insns]
        if counts[1] <= counts[0]:
            counts[1] = counts[0] + 1
        elfs = []
        for c in counts:
            elf = os.path.join(a.tmp, f"qemu_{k}_{c}.elf")
            subprocess.run([a.bench_build, elf, os.path.join(a.bench_src, "kernels.c"),
                            f"-DKERNEL={n}", f"-DPASSES={c}"], check=True)
            elfs.append(elf)
        builds[k] = (counts, elfs)
    walls = {k: ([], []) for k in builds}
    failed = {}
    for i in range(a.runs):
        print(f"  QEMU round {i + 1}/{a.runs}", file=sys.stderr, flush=True)
        for k, (counts, elfs) in builds.items():
            if k in failed:
                continue
            for j in ((0, 1) if i % 2 == 0 else (1, 0)):
                try:
                    walls[k][j].append(run_qemu(elfs[j], a.tmp))
                except Failed as e:
                    failed[k] = str(e)
                    break
    for k, (counts, _) in builds.items():
        if k in failed:
            print(f"QEMU on {k}: failed ({failed[k]})", file=sys.stderr)
            continue
        dw = statistics.median(walls[k][1]) - statistics.median(walls[k][0])
        if dw > 0:
            out[k] = (counts[1] - counts[0]) * per_pass[k] / dw / 1e6
    return out


def kernels(a):
    """MIPS of each compute kernel (and its 1 kHz SysTick variant) on the old
    and the new board, with --no-fast-forward and in the default mode, net
    of start-up: instructions retired between a run of T1 and one of T2
    simulated seconds over the difference of their wall times; and QEMU's
    on the kernels without the tick."""
    t1, t2 = a.kernel_times
    modes = [("nff", ["--no-fast-forward"]), ("default", [])]
    progs = [(k, tick) for k in KERNELS for tick in (False, True)]
    cases = []
    for k, tick in progs:
        name = f"kernel_{k}" + ("_tick" if tick else "")
        for m, margs in modes:
            for t in (t1, t2):
                cases.append((f"{name} {m} {t:g} s", ["--time", f"{t:g}", *margs],
                              program(a, name)))
    boards = [("old", a.old), ("new", a.sim)]
    res = interleaved(boards, cases, a.runs, a.tmp)

    def at(bi, k, tick, m):
        base = (progs.index((k, tick)) * len(modes) + [x[0] for x in modes].index(m)) * 2
        return res[(bi, base)], res[(bi, base + 1)]

    def mips(bi, k, tick, m):
        s1, s2 = at(bi, k, tick, m)
        if s1.failed or s2.failed or s2.wall <= s1.wall:
            return None
        return (s2.report["instructions"] - s1.report["instructions"]) / (s2.wall - s1.wall) / 1e6

    # Instructions a pass, from the new board's executed runs (every pass
    # the same code; QEMU's runs are built to that many passes).
    per_pass = {}
    for k in KERNELS:
        s1, s2 = at(1, k, False, "nff")
        if not (s1.failed or s2.failed):
            dp = passes_of(s2.report) - passes_of(s1.report)
            if dp > 0:
                per_pass[k] = (s2.report["instructions"] - s1.report["instructions"]) / dp
    qemu = qemu_mips(a, per_pass)

    print(f"\nCompute kernels at 16 MHz: MIPS (instructions retired per wall second) net of\n"
          f"start-up, (insn({t2:g} s) - insn({t1:g} s)) / (wall({t2:g} s) - wall({t1:g} s)); "
          f"median of {a.runs} run(s);\nold = {a.old_label}; QEMU = qemu-system-arm -M netduinoplus2 "
          f"(the kernels without the tick)")
    hdr = (f"{'kernel':12} {'insn/pass':>9} {'old nff':>8} {'old dflt':>8} {'new nff':>8} "
           f"{'new dflt':>8} {'QEMU':>7} {'dflt/nff':>8} {'new/old':>7} {'new/QEMU':>8} "
           f"{'Mskip':>6}")
    print(hdr)
    print("-" * len(hdr))
    figures = {}
    for k, tick in progs:
        name = k + ("+tick" if tick else "")
        f = {(b, m): mips(bi, k, tick, m) for bi, b in enumerate(("old", "new")) for m, _ in modes}
        q = None if tick else qemu.get(k)
        nd, nn, od = f[("new", "default")], f[("new", "nff")], f[("old", "default")]
        ratio = lambda x, y: x / y if x is not None and y else None
        s2 = at(1, k, tick, "default")[1]
        skipped = None if s2.failed else s2.report.get("host_instructions_skipped", 0) / 1e6
        figures[name] = {"new_default": nd, "new_nff": nn, "old_default": od,
                         "old_nff": f[("old", "nff")], "qemu": q}
        pp = "" if tick or k not in per_pass else f"{per_pass[k]:9.0f}"
        print(f"{name:12} {pp:>9} {fmt_opt(f[('old', 'nff')], '8.1f'):>8} "
              f"{fmt_opt(od, '8.1f'):>8} {fmt_opt(nn, '8.1f'):>8} {fmt_opt(nd, '8.1f'):>8} "
              f"{fmt_opt(q, '7.1f') if not tick else '':>7} {fmt_opt(ratio(nd, nn), '8.2f'):>8} "
              f"{fmt_opt(ratio(nd, od), '7.2f'):>7} "
              f"{fmt_opt(ratio(nd, q), '8.2f') if not tick else '':>8} "
              f"{fmt_opt(skipped, '6.1f'):>6}")
    print("nff: --no-fast-forward; dflt: the default mode; dflt/nff, new/old and new/QEMU:\n"
          "of the default-mode figures; Mskip: instructions the new board skipped in the\n"
          f"default {t2:g} s run (millions); nan: a run failed or gave no figure.")
    return figures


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


def watched_cost(a):
    """The default 8 s run without checks and with a counter, an LCD check
    and a no-warning check (which keep it going to its end), on the new
    board, taking turns."""
    checks = ["--expect-counter", "/i2c/nacks == 0", "--expect-lcd", "1:~310.9+-0.5",
              "--no-warning", "any"]
    cases = [("default 8 s", ["--time", "8"], a.elf),
             ("default 8 s watched", ["--time", "8", *checks], a.elf)]
    res = interleaved([("new", a.sim)], cases, a.runs, a.tmp, [5, 5])
    print(f"\nWatched: the default run with {' '.join(repr(c) for c in checks)};\n"
          f"median of {5 * a.runs} run(s) each, taking turns")
    hdr = f"{'run':24} {'wall_s':>8} {'cpu_s':>8} {'sim_s':>7} {'vs_unwatched':>12}"
    print(hdr)
    print("-" * len(hdr))
    base = res[(0, 0)]
    ratio = None
    for ci, c in enumerate(cases):
        s = res[(0, ci)]
        if s.failed:
            print(f"{c[0]:24} {'(failed: ' + s.failed + ')':>8}")
            continue
        vs = ""
        if ci == 1 and not base.failed:
            ratio = s.wall / base.wall
            vs = f"{ratio:11.2f}x"
        print(f"{c[0]:24} {s.wall:8.3f} {s.cpu:8.3f} {s.report['sim_time_s']:7.3f} {vs:>12}")
    return ratio


def goal_line(name, value, goal, what):
    ok = "" if value is None else ("  met" if value >= goal else "  NOT met")
    print(f"  {name:40} {fmt_opt(value, '8.2f'):>8}x {what} (goal: {goal:g}x){ok}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--elf", required=True)
    p.add_argument("--old", required=True)
    p.add_argument("--old-label", required=True)
    p.add_argument("--runs", type=int, required=True)
    p.add_argument("--tmp", required=True)
    p.add_argument("--programs", required=True, help="directory of the benchmark programs' ELFs")
    p.add_argument("--bench-src", required=True, help="tests/programs/bench (QEMU's builds)")
    p.add_argument("--parts", default="side,kernels,flat,watched",
                   help="comma-separated: side (side by side), kernels, flat (flat cost), "
                        "watched (the cost of checks)")
    p.add_argument("--kernel-times", default="2,12", help="T1,T2 simulated seconds of the kernels")
    p.add_argument("--qemu-insns", default="2e8,1.2e9",
                   help="instructions of QEMU's short and long kernel runs")
    p.add_argument("--long", action="store_true")
    p.add_argument("--flat-old", action="store_true")
    a = p.parse_args()
    parts = set(a.parts.split(","))
    unknown = parts - {"side", "kernels", "flat", "watched"}
    if unknown:
        p.error(f"unknown part(s) {', '.join(sorted(unknown))} (side, kernels, flat, watched)")
    try:
        a.kernel_times = [float(x) for x in a.kernel_times.split(",")]
        a.qemu_insns = [float(x) for x in a.qemu_insns.split(",")]
    except ValueError:
        p.error("--kernel-times and --qemu-insns take two numbers, e.g. 2,12")
    if (len(a.kernel_times) != 2 or not 0 < a.kernel_times[0] < a.kernel_times[1]
            or len(a.qemu_insns) != 2 or not 0 < a.qemu_insns[0] < a.qemu_insns[1]):
        p.error("--kernel-times and --qemu-insns take two increasing positive numbers")
    a.bench_build = os.path.join(a.bench_src, "build.sh")
    print(f"Machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at the start", flush=True)
    speedups = side_by_side(a) if "side" in parts else {}
    figures = kernels(a) if "kernels" in parts else {}
    ratios = flat_cost(a) if "flat" in parts else {}
    watched = watched_cost(a) if "watched" in parts else None
    print("\nAgainst the goals (new board against the old one and QEMU):")
    for name, goal in (("hal100 10 s", 20), ("sched busy idle 30 s", 20), ("sched WFI idle 30 s", 3),
                       ("default 8 s", 1), ("120 s", 1)):
        if "side" in parts:
            goal_line(name, speedups.get(name), goal, "faster than the old board")
    def r(x, y):
        return x / y if x is not None and y else None
    if figures:
        for k, goal in (("regs", 0.8), ("crc32", 0.5), ("float", 0.5)):
            f = figures[k]
            goal_line(f"{k} default against QEMU", r(f["new_default"], f["qemu"]), goal, "QEMU's MIPS")
            goal_line(f"{k} --no-fast-forward against QEMU", r(f["new_nff"], f["qemu"]), goal,
                      "QEMU's MIPS")
        for k in ("regs", "crc32"):
            f = figures[k]
            goal_line(f"{k} default against the old", r(f["new_default"], f["old_default"]), 4,
                      "the old board's MIPS")
            goal_line(f"{k} --no-fast-forward against the old", r(f["new_nff"], f["old_nff"]), 4,
                      "the old board's MIPS")
        slower = [k for k, f in figures.items()
                  if f["new_default"] is not None and f["new_nff"] and f["new_default"] < f["new_nff"]]
        print(f"  kernels slower in the default mode than with --no-fast-forward: "
              f"{', '.join(slower) if slower else 'none'} (goal: none)")
    if len(ratios) > 1:
        spread = max(abs(x - 1) for x in ratios.values()) * 100
        print(f"  display loop cost, T = {min(ratios)} to {max(ratios)} s: within {spread:.0f} % "
              f"of the 120 s figure (goal: 20 %)")
    if watched is not None:
        ok = "  met" if watched <= 1.2 else "  NOT met"
        print(f"  {'default run watched against unwatched':40} {watched:8.2f}x the wall time "
              f"(goal: at most 1.2x){ok}")
    print(f"Load average {os.getloadavg()[0]:.2f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
