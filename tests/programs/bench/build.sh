#!/usr/bin/env bash
# Builds one benchmark program: build.sh OUT.elf SOURCE.c [-DNAME=VALUE ...]
# (the host build and tools/bench/bench.py both build them this way).
set -euo pipefail
out=${1:?usage: build.sh OUT.elf SOURCE.c [-DNAME=VALUE ...]}
src=${2:?usage: build.sh OUT.elf SOURCE.c [-DNAME=VALUE ...]}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
exec "${ARM_GCC:-arm-none-eabi-gcc}" -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 \
  -O1 -g -ffreestanding -nostdlib -nostartfiles -ffp-contract=off -Wall -Wextra -Werror \
  -I "$here" "$@" -T "$here/bench.ld" -o "$out" "$src" "$here/start.c"
