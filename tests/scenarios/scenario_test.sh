#!/usr/bin/env bash
# Runs one scenario of a file on the board (or, without NAME, all of them)
# and checks what the run leaves: exit 0, a report that the schema accepts,
# and JUnit XML that parses and lists the scenarios run, none failed.
# SCRATCH_DIR is the test's own: emptied first, removed when the test passes.
# usage: scenario_test.sh SIM ELF FILE SCHEMA SCRATCH_DIR [NAME]
set -uo pipefail
sim=$1 elf=$2 file=$3 schema=$4 dir=$5 name=${6:-}
rm -rf "$dir" && mkdir -p "$dir" || exit 1
trap 'code=$?; [ $code -eq 0 ] || echo "files kept in $dir"; exit $code' EXIT
tag=$(printf '%s' "${name:-all}" | tr -c 'A-Za-z0-9' '_')
report="$dir/$tag.json" junit="$dir/$tag.xml"

args=(--scenario "$file" --junit "$junit")
if [ -n "$name" ]; then
  args+=(--scenario-name "$name" --report "$report")
fi
"$sim" "${args[@]}" "$elf"
code=$?
if [ $code -ne 0 ]; then
  echo "FAIL: the scenario run exited with $code"
  exit 1
fi
if [ -n "$name" ]; then
  python3 "$(dirname "$0")/../../tools/check_report.py" "$schema" "$report" || exit 1
fi
# The names the file declares, in order, against the test cases in the XML.
python3 - "$file" "$junit" "$name" <<'PY' || exit 1
import re, sys, xml.etree.ElementTree as ET
file, junit, only = sys.argv[1:4]
declared = [m.group(1).strip().strip('"\'') for m in
            re.finditer(r'^\s*-\s+name:\s*(.+?)\s*$', open(file).read(), re.M)]
want = [only] if only else declared
cases = ET.parse(junit).getroot().findall('.//testcase')
got = [c.get('name') for c in cases]
failed = [c.get('name') for c in cases if c.find('failure') is not None]
if got != want or failed:
    print(f"FAIL: JUnit lists {got} (failed {failed}), expected {want}")
    sys.exit(1)
print(f"junit: {len(got)} test case(s) listed")
PY
rm -rf "$dir"
echo "ok: ${name:-all scenarios}"
