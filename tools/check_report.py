#!/usr/bin/env python3
"""Validates run reports against schema/report.schema.json.

usage: check_report.py SCHEMA REPORT...   prints "ok: N report(s)" or the
first error of each bad report, one line each, and exits 1.
"""
import json
import os
import sys

try:
    import jsonschema
except ImportError:
    # Debian's python3-jsonschema belongs to the system interpreter; a python3
    # earlier on PATH (a virtualenv, pyenv) may not have it.
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
        os.execv(system, [system] + sys.argv)
    sys.exit("check_report: jsonschema is missing (tools/setup.sh installs python3-jsonschema)")


def main(argv):
    if len(argv) < 3:
        print("usage: check_report.py SCHEMA REPORT...", file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    validator = cls(schema)
    bad = 0
    for path in argv[2:]:
        try:
            with open(path) as f:
                report = json.load(f)
        except (OSError, ValueError) as e:
            print(f"{path}: not a JSON report: {e}")
            bad += 1
            continue
        errors = sorted(validator.iter_errors(report), key=lambda e: list(e.absolute_path))
        for e in errors[:1]:
            where = "/" + "/".join(str(p) for p in e.absolute_path)
            print(f"{path}: {where}: {e.message}")
        bad += 1 if errors else 0
    if bad:
        return 1
    print(f"ok: {len(argv) - 2} report(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
