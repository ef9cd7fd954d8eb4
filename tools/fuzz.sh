#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time on its corpus and prints
# what it saw: inputs executed, time, crashes, hangs, out-of-memory and
# the coverage reached.
#
#   tools/fuzz.sh BUILD_DIR SECONDS [TARGET...]
#
# BUILD_DIR holds the fuzz_<target> programs (cmake -DTARNWICK_FUZZ=ON).
# Without TARGETs every tests/fuzz/<target>.cpp runs. Each target starts
# from tests/fuzz/corpus/<target>/ (never written to); what it finds goes to
# BUILD_DIR/fuzz-runs/<target>/ (corpus/ new inputs, artifacts/ failing
# ones, log.txt). Extra libFuzzer flags for a target, one a line, go in
# tests/fuzz/<target>.flags, a dictionary of its input's words in
# tests/fuzz/<target>.dict. Exit 1 when any target failed.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: tools/fuzz.sh BUILD_DIR SECONDS [TARGET...]" >&2
  exit 2
fi
build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

status=0
summary=()
for t in "${targets[@]}"; do
  bin=$build/fuzz_$t
  seeds=$root/tests/fuzz/corpus/$t
  if [ ! -x "$bin" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: no target '$t' (need $bin and $seeds)" >&2
    exit 2
  fi
  work=$build/fuzz-runs/$t
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  flags=()
  if [ -f "$root/tests/fuzz/$t.flags" ]; then
    mapfile -t flags < <(grep -v '^\s*\(#\|$\)' "$root/tests/fuzz/$t.flags")
  fi
  if [ -f "$root/tests/fuzz/$t.dict" ]; then
    flags+=(-dict="$root/tests/fuzz/$t.dict")
  fi
  echo "fuzz: $t for ${seconds} s ..."
  start=$(date +%s)
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "${flags[@]}" "$work/corpus" "$seeds" \
    >"$work/log.txt" 2>&1
  rc=$?
  elapsed=$(($(date +%s) - start))
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/log.txt")
  count() { find "$work/artifacts" -name "$1" | wc -l; }
  crashes=$(($(count 'crash-*') + $(count 'leak-*') + $(count 'deadly-*')))
  hangs=$(count 'timeout-*')
  ooms=$(count 'oom-*')
  # The coverage libFuzzer last reported: edges (cov), features (ft) and
  # the inputs in its corpus.
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$work/log.txt" | tail -n 1 |
    awk '{print "edges " $2 ", features " $4 ", corpus " $6}')
  line=$(printf '%-14s %10s inputs in %4d s  crashes %d  hangs %d  out-of-memory %d  %s' \
    "$t" "${runs:-?}" "$elapsed" "$crashes" "$hangs" "$ooms" "${cov:-coverage ?}")
  summary+=("$line")
  if [ $rc -ne 0 ] || [ $((crashes + hangs + ooms)) -ne 0 ]; then
    status=1
    echo "fuzz: $t failed (exit $rc); see $work/log.txt" >&2
    grep -m 3 -E 'fuzz property failed|ERROR: |SUMMARY: ' "$work/log.txt" >&2
    find "$work/artifacts" -type f -printf '  input kept: %p\n' >&2
  fi
done

echo "fuzz summary:"
for line in "${summary[@]}"; do
  echo "  $line"
done
exit $status
