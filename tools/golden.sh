#!/usr/bin/env bash
# The board's reference runs, for checking that a change moved nothing:
#   tools/golden.sh SIM FIRMWARE PROGRAMS_DIR OUTDIR
# writes the report (host fields removed), register trace and VCD of the
# shipped image's default 8 s run, its 120 s run, a 30 s random speed
# profile, the 8 s run with --no-fast-forward, and a 1 s run of every test
# program in PROGRAMS_DIR. Compare two such folders with `diff -r A B`.
set -euo pipefail
sim=$1 fw=$2 programs=$3 out=$4
mkdir -p "$out"
strip_host() {  # the report without the fields that depend on the host
    python3 - "$1" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    d = json.load(f)
for k in [k for k in d if k.startswith("host_") or k in ("realtime_factor", "image")]:
    del d[k]
with open(path, "w") as f:
    json.dump(d, f, indent=1, sort_keys=True)
PY
}
profile=$(python3 - <<'PY'
import random
rng = random.Random(30)
t, pts = 0.0, []
while t <= 30:
    pts.append(f"{t:g}:{rng.randint(0, 3000)}")
    t += rng.choice([0.5, 1, 2, 3])
print(",".join(pts))
PY
)
one() {  # NAME IMAGE ARGS...
    local name=$1 image=$2
    shift 2
    "$sim" --lcd none -q --report "$out/$name.json" --trace "$out/$name.trace" \
        --vcd "$out/$name.vcd" "$@" "$image" >"$out/$name.out" 2>"$out/$name.err" || echo "exit $?" >>"$out/$name.err"
    strip_host "$out/$name.json"
    # the summary's host-time line depends on the host
    sed -i -E 's/in [0-9.]+ s host time.*$/in <host>/' "$out/$name.out" "$out/$name.err"
}
one default "$fw" --time 8 &
one long "$fw" --time 120 &
one profile "$fw" --time 30 --encoder-profile "$profile" &
one no_ff "$fw" --time 8 --no-fast-forward &
wait
for p in "$programs"/*.elf; do
    one "prog_$(basename "$p" .elf)" "$p" --time 1 &
done
wait
echo "reference runs in $out"
