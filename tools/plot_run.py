#!/usr/bin/python3
"""Draws a run of the virtual board (tarnwick-sim --plot FILE runs this).

    plot_run.py DATA.json OUT.png|OUT.svg

DATA is what the board recorded:
  title, end_s
  samples: t_s, shaft_rpm, step_rate_hz      (sampled on simulated time)
  shown:   t_s, rpm                          (the number on LCD row 1)
  faults:  [{kind, from_s, to_s|null}]       (injected faults, resets)
  warnings: [{time_s, kind}]
  resets:  [{time_s, cause}]
  scenario (a scenario run): name, time_s,
           stimuli [{label, at_s, until_s}],
           checks [{check, from_s, deadline_s|null, state, time_s|null}]

The picture: the shaft's speed and the speed the LCD shows (rpm) over the
step rate (Hz) against time, injected faults as shaded windows, resets as
dashed lines, warnings as ticks by kind; for a scenario its stimuli as
dotted lines and its checks as bars over their windows, coloured by how
they ended, with a mark where each was decided. Uses Debian's matplotlib
(python3-matplotlib)."""
import json
import sys

try:
    import matplotlib
except ImportError:
    print("plot_run.py: needs Debian's python3-matplotlib (tools/setup.sh installs it)",
          file=sys.stderr)
    sys.exit(3)
matplotlib.use("Agg")
# Text stays text in an SVG (searchable, and smaller than glyph outlines).
matplotlib.rcParams["svg.fonttype"] = "none"
import matplotlib.pyplot as plt  # noqa: E402

STATE_COLOURS = {"met": "tab:green", "failed": "tab:red", "timed-out": "tab:orange",
                 "pending": "tab:gray"}


def main(argv):
    if len(argv) != 3:
        print(__doc__.splitlines()[2].strip(), file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        d = json.load(f)
    out = argv[2]
    end_s = max(d["end_s"], 1e-6)
    sc = d.get("scenario")
    checks = sc["checks"] if sc else []
    rows = [3, 2] + ([max(1, len(checks)) * 0.35 + 0.4] if sc else [])
    fig, axes = plt.subplots(len(rows), 1, sharex=True, figsize=(10, 2.2 + sum(rows) * 1.1),
                             gridspec_kw={"height_ratios": rows})
    ax_rpm, ax_step = axes[0], axes[1]
    s = d["samples"]

    ax_rpm.plot(s["t_s"], s["shaft_rpm"], color="tab:blue", lw=1.2, label="shaft (true)")
    shown = d["shown"]
    if shown["t_s"]:
        # The LCD holds its number until the next update: a step line.
        ax_rpm.step(shown["t_s"] + [end_s], shown["rpm"] + shown["rpm"][-1:], where="post",
                    color="tab:purple", lw=1.2, label="LCD row 1")
    ax_rpm.set_ylabel("rpm")
    ax_step.plot(s["t_s"], s["step_rate_hz"], color="tab:brown", lw=1.2, label="step rate")
    ax_step.set_ylabel("STEP Hz")

    seen = set()

    def once(text):
        if text in seen:
            return None
        seen.add(text)
        return text

    for ax in (ax_rpm, ax_step):
        for f in d["faults"]:
            if f["kind"] == "reset":
                continue
            to = f["to_s"] if f["to_s"] is not None else end_s
            ax.axvspan(f["from_s"], max(to, f["from_s"] + end_s / 400), color="tab:red",
                       alpha=0.15, lw=0, label=once("fault: " + f["kind"]) if ax is ax_rpm else None)
        for r in d["resets"]:
            ax.axvline(r["time_s"], color="black", ls="--", lw=1,
                       label=once("reset (" + r["cause"] + ")") if ax is ax_rpm else None)
        if sc:
            for st in sc["stimuli"]:
                ax.axvline(st["at_s"], color="tab:green", ls=":", lw=1.2)
    if sc:
        top = ax_rpm.get_ylim()[1]
        for st in sc["stimuli"]:
            ax_rpm.annotate(st["label"], (st["at_s"], top), xytext=(2, -10),
                            textcoords="offset points", fontsize=7, color="tab:green",
                            rotation=90, va="top")

    # Warnings: a tick per warning at the foot of the step-rate panel, one
    # row per kind.
    kinds = sorted({w["kind"] for w in d["warnings"]})
    if kinds:
        lo, hi = ax_step.get_ylim()
        span = hi - lo if hi > lo else 1.0
        cmap = plt.get_cmap("tab10")
        for k, kind in enumerate(kinds[:10]):
            ts = [w["time_s"] for w in d["warnings"] if w["kind"] == kind]
            y = lo + span * (0.04 + 0.06 * k)
            ax_step.plot(ts, [y] * len(ts), "|", ms=8, color=cmap(k % 10),
                         label=f"warning: {kind} ({len(ts)})")
        if len(kinds) > 10:
            ax_step.text(0.99, 0.02, f"+{len(kinds) - 10} more kinds of warning",
                         transform=ax_step.transAxes, ha="right", fontsize=7)

    if sc:
        ax_chk = axes[2]
        for i, c in enumerate(checks):
            y = len(checks) - 1 - i
            to = c["deadline_s"] if c["deadline_s"] is not None else sc["time_s"]
            colour = STATE_COLOURS.get(c["state"], "tab:gray")
            ax_chk.barh(y, to - c["from_s"], left=c["from_s"], height=0.5, color=colour,
                        alpha=0.35)
            if c["time_s"] is not None:
                ax_chk.plot([c["time_s"]], [y], "o", color=colour, ms=5)
            ax_chk.text(c["from_s"], y + 0.3, f"{c['check']}: {c['state']}", fontsize=7,
                        va="bottom")
        ax_chk.set_yticks([])
        ax_chk.set_ylim(-0.6, max(1, len(checks)) - 0.1 + 0.5)
        ax_chk.set_ylabel("checks")
        ax_chk.set_xlabel("simulated time (s)")
    else:
        ax_step.set_xlabel("simulated time (s)")

    for ax in (ax_rpm, ax_step):
        ax.grid(True, alpha=0.3)
        handles, labels = ax.get_legend_handles_labels()
        if handles:
            ax.legend(loc="upper left", fontsize=7, ncol=2, framealpha=0.8)
    ax_rpm.set_xlim(0, end_s)
    fig.suptitle(d["title"] + (f" - scenario \"{sc['name']}\"" if sc else ""), fontsize=10)
    fig.tight_layout()
    fig.savefig(out, dpi=100, metadata={"Software": None} if out.lower().endswith(".png")
                else {"Date": None})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
