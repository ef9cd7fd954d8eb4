#!/usr/bin/env bash
# Builds the board (and, with "all", the image and the whole test suite) of
# an older revision of this repository, for the benchmarks to compare with.
# The revision's tree is exported with `git archive` into
# BUILD/bench-old-<short hash>/src and built there with its own CMake files,
# as its Makefile builds it (RelWithDebInfo); a build already there is
# reused (CMake only rebuilds what is missing). Prints the build directory.
# Usage: tools/bench/build_old.sh REV [sim|all]
#   environment: BUILD (default build), JOBS (default 6)
set -euo pipefail
rev=${1:?usage: tools/bench/build_old.sh REV [sim|all]}
what=${2:-sim}
case "$what" in
  sim | all) ;;
  *) echo "build_old.sh: unknown target '$what' (sim, all)" >&2; exit 2 ;;
esac
jobs=${JOBS:-6}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac

if ! commit=$(git -C "$root" rev-parse --verify --quiet "$rev^{commit}"); then
  echo "bench: '$rev' is not a revision of this repository (in a shallow clone: git fetch --unshallow)" >&2
  exit 2
fi
short=$(git -C "$root" rev-parse --short=7 "$commit")
dir=$build/bench-old-$short
src=$dir/src
log=$dir/build.log
mkdir -p "$dir"

# The tree of the revision, exported once (into a scratch directory first,
# so that an interrupted export is never taken for a complete one).
if [ "$(cat "$src/.bench-revision" 2>/dev/null)" != "$commit" ]; then
  rm -rf "$src" "$src.part"
  mkdir -p "$src.part"
  git -C "$root" archive --format=tar "$commit" | tar -x -C "$src.part"
  echo "$commit" >"$src.part/.bench-revision"
  mv "$src.part" "$src"
fi

fail() {
  echo "bench: building $short failed ($1); the last lines of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

step() {
  # $1: what, then the command; output to the log only.
  local name=$1
  shift
  echo "== $name" >>"$log"
  "$@" >>"$log" 2>&1 || fail "$name"
}

: >"$log"
elf=$dir/firmware/Tarnwick.elf
verb=building
if [ -x "$dir/host/tarnwick-sim" ] && { [ "$what" = sim ] || [ -f "$elf" ]; }; then
  verb=reusing
fi
if [ "$what" = all ]; then
  echo "bench: $verb the image, board and tests of $short in $dir" >&2
  step "configure firmware" cmake -S "$src/firmware" -B "$dir/firmware" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-none-eabi.cmake"
  step "build firmware" cmake --build "$dir/firmware" -j "$jobs"
else
  echo "bench: $verb the board of $short in $dir" >&2
fi
step "configure host" cmake -S "$src" -B "$dir/host" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_ELF="$elf"
if [ "$what" = all ]; then
  step "build host" cmake --build "$dir/host" -j "$jobs"
else
  step "build board" cmake --build "$dir/host" -j "$jobs" --target tarnwick-sim
fi
echo "$dir"
