#!/usr/bin/env bash
# Installs what building and testing Tarnwick needs on a Debian machine,
# skipping what is already there. Run as root or with sudo available.
set -euo pipefail

# Everything the Makefile's targets use: the builds, the tests, `make bench`
# (python3), `make debug` (gdb-multiarch), the LLDB session test (lldb), the
# SVD file's schema check (xmllint, in libxml2-utils), the pictures of
# --plot (Debian's python3-matplotlib, run by /usr/bin/python3), the line
# tables of --coverage and --profile (libdw-dev) and the coverage test's
# genhtml (lcov).
packages=(
  cmake make g++ pkg-config python3 gdb-multiarch lldb libxml2-utils util-linux
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libelf-dev libdw-dev libgtest-dev libfmt-dev nlohmann-json3-dev libcli11-dev
  libyaml-cpp-dev python3-jsonschema python3-matplotlib lcov
)

# --debug is accepted for older callers: the debugger is always installed.
# With --decode, also sigrok-cli, whose protocol decoders the tests run on
# the board's waveforms (`make test` asks for it); with --fuzz, clang with
# libFuzzer and the sanitizer runtimes (`make fuzz`); with --hw, what
# `make flash` and `make debug-hw` use on a real Nucleo (OpenOCD through the
# on-board ST-LINK, st-flash as the alternative); with --perf, the profiler
# `make bench-stores` attributes Unicorn's store path with; with --qemu,
# the emulator `make bench` times the compute kernels on as a peer.
for flag in "$@"; do
  case "$flag" in
    --debug) ;;
    --decode) packages+=(sigrok-cli) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    --hw) packages+=(openocd stlink-tools) ;;
    --perf) packages+=(linux-perf) ;;
    --qemu) packages+=(qemu-system-arm) ;;
    *) echo "tools/setup.sh: unknown option '$flag' (--debug, --decode, --fuzz, --hw, --perf, --qemu)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
