#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Korvane needs.
# Idempotent: when everything is present it prints nothing and changes nothing.
# --fuzz adds clang 19, its sanitizer runtimes and symbolizer, which only the fuzz build
# (scripts/fuzz.sh) uses; the normal build stays on g++.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config openssl
  libgtest-dev libbenchmark-dev libboost1.81-dev libssl-dev libjemalloc-dev
  libspdlog-dev libfmt-dev libtomlplusplus-dev libcli11-dev libpcre2-dev libedit-dev
  libtbb-dev nlohmann-json3-dev python3-pytest python3-pexpect
)
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang-19 libclang-rt-19-dev llvm-19)
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "ERROR: root or sudo is needed to install: ${missing[*]}" >&2; exit 1; }
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
