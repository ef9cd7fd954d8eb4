#!/usr/bin/env bash
# Installs what building and testing Tarnwick needs on a Debian machine,
# skipping what is already there. Run as root or with sudo available.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libelf-dev libgtest-dev libfmt-dev nlohmann-json3-dev libcli11-dev
)

# With --debug, also the debugger that `make debug` connects to the board;
# with --decode, sigrok-cli, whose protocol decoders the tests run on the
# board's waveforms (`make test` asks for it).
for flag in "$@"; do
  case "$flag" in
    --debug) packages+=(gdb-multiarch) ;;
    --decode) packages+=(sigrok-cli python3) ;;
    *) echo "tools/setup.sh: unknown option '$flag' (--debug, --decode)" >&2; exit 2 ;;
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
