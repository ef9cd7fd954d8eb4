#!/usr/bin/env bash
# Installs what building and testing Tarnwick needs on a Debian machine,
# skipping what is already there. Run as root or with sudo available.
set -euo pipefail

# Everything the Makefile's targets use: the builds, the tests, `make bench`
# (python3) and `make debug` (gdb-multiarch).
packages=(
  cmake make g++ pkg-config python3 gdb-multiarch util-linux
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libelf-dev libgtest-dev libfmt-dev nlohmann-json3-dev libcli11-dev
  libyaml-cpp-dev python3-jsonschema
)

# --debug is accepted for older callers: the debugger is always installed.
# With --hw, what `make flash` and `make debug-hw` use on a real Nucleo
# (OpenOCD through the on-board ST-LINK, st-flash as the alternative).
if [ "${1:-}" = "--hw" ]; then
  packages+=(openocd stlink-tools)
fi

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
