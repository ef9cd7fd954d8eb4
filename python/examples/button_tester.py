#!/usr/bin/env python3
"""A tester next to the board: presses the user button a few times and
checks that the firmware answers each press on the console within 20 ms
of simulated time ("press N"), then ends the run. Each check is a verdict
in the report; the exit status is 1 when one failed.

  scenario file:  - {name: button answers, time: 2, tester: [python3, button_tester.py]}
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tarnwick_part  # noqa: E402

PRESSES = 3


def main():
    t = tarnwick_part.Tester()
    t.sleep_until(0.1)  # the firmware's start-up
    for n in range(1, PRESSES + 1):
        t.button("click", seconds=0.05)
        answered = t.wait_console("press %d\r\n" % n, timeout=0.02)
        t.verdict("press %d answered" % n, answered,
                  "" if answered else "no \"press %d\" within 20 ms" % n)
        t.sleep(0.1)
    t.stop()
    sys.exit(1 if t.failures else 0)


if __name__ == "__main__":
    main()
