#!/usr/bin/env bash
# The memory layout rejects an image whose static data leave less RAM than
# the heap and stack reserves (0x200 + 0x400 bytes), and accepts one that
# leaves exactly that much. OUT_DIR is the test's own: emptied first, removed
# when the test passes.
# Usage: link_test.sh ARM_GCC LINKER_SCRIPT SOURCE OUT_DIR
set -u
gcc=$1 script=$2 src=$3 out=$4
rm -rf "$out" && mkdir -p "$out" || exit 1
trap 'code=$?; [ $code -eq 0 ] || echo "files kept in $out"; exit $code' EXIT
ram=$((128 * 1024))
reserve=$((0x200 + 0x400))
link() {  # $1 = bytes of static data
  "$gcc" -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -O1 -nostdlib -nostartfiles \
    -DSTATIC_BYTES="$1" -T "$script" -o "$out/static_$1.elf" "$src" 2>"$out/static_$1.log"
}
fits=$((ram - reserve))
if ! link "$fits"; then
  echo "FAIL: $fits bytes of static data (exactly the room left) were rejected:"
  cat "$out/static_$fits.log"
  exit 1
fi
too_big=$((fits + 8))
if link "$too_big"; then
  echo "FAIL: $too_big bytes of static data linked, leaving less than the reserves"
  exit 1
fi
if ! grep -q "less than _Min_Heap_Size" "$out/static_$too_big.log" &&
   ! grep -q "overflowed" "$out/static_$too_big.log"; then
  echo "FAIL: the oversized link failed for another reason:"
  cat "$out/static_$too_big.log"
  exit 1
fi
rm -rf "$out"
echo "ok: $fits bytes link, $too_big bytes are rejected"
