#!/usr/bin/env python3
"""Writes every project include in sim/ as its path from sim/, in quotes
("core/time.hpp", never "time.hpp" or "../core/time.hpp"). Each include is
resolved as the compiler resolves it (the including file's folder first) and
rewritten only if it names a file there, so the headers included stay the
same ones. Run from the top of the tree; prints how many lines it changed.
Meant to be run once the branches being worked on are merged: it touches
the include lines of most files."""
import os
import re
import subprocess
import sys

ROOT = "sim"
INCLUDE = re.compile(r'^(\s*#\s*include\s+)"([^"]+)"(.*)$')


def main() -> int:
    changed = 0
    files = subprocess.check_output(["git", "ls-files", ROOT]).decode().split()
    for f in files:
        if not f.endswith((".hpp", ".cpp", ".h")):
            continue
        folder = os.path.dirname(f)
        with open(f) as fh:
            lines = fh.read().split("\n")
        out = []
        for line in lines:
            m = INCLUDE.match(line)
            if m:
                local = os.path.normpath(os.path.join(folder, m.group(2)))
                if os.path.isfile(local):
                    new = os.path.relpath(local, ROOT)
                    if new.startswith(".."):
                        print(f"{f}: {m.group(2)} lies outside {ROOT}/", file=sys.stderr)
                        return 1
                    if new != m.group(2):
                        line = f'{m.group(1)}"{new}"{m.group(3)}'
                        changed += 1
                elif not os.path.isfile(os.path.join(ROOT, m.group(2))):
                    print(f"{f}: {m.group(2)} not found", file=sys.stderr)
                    return 1
            out.append(line)
        with open(f, "w") as fh:
            fh.write("\n".join(out))
    print(changed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
