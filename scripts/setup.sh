#!/usr/bin/env bash
# Installs the Debian packages that Korvane needs, and does nothing when they are present.
#   scripts/setup.sh           everything: build, tests, benchmarks and packaging
#   scripts/setup.sh build     only what building and running the three programs needs
#   scripts/setup.sh package   what building them and their Debian package needs
#   scripts/setup.sh --fuzz    everything, and clang 19 with its sanitizer runtimes and
#                              symbolizer, which only the fuzz build (scripts/fuzz.sh) uses
# Idempotent: when everything asked for is present it prints nothing and changes nothing.
set -euo pipefail

BUILD=(
  g++ cmake ninja-build pkg-config gzip
  libboost1.81-dev libssl-dev libjemalloc-dev libspdlog-dev libfmt-dev libtomlplusplus-dev
  libcli11-dev libpcre2-dev libedit-dev libtbb-dev libxxhash-dev
  prometheus-cpp-dev
)
# cpack's DEB generator; without dpkg-shlibdeps it writes a package with no dependencies.
PACKAGE=(dpkg-dev file)
# The unit tests, the benchmarks and the black-box suite (openssl makes its certificates,
# systemd-analyze checks the service unit, ip and nft cut a replication link in a network
# namespace, xdist runs the black-box tests side by side; etcd elects a group's primary in
# cluster mode and haproxy routes clients to it).
TEST=(libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pytest python3-pytest-xdist
      python3-pexpect openssl systemd iproute2 nftables etcd-server etcd-client haproxy)

# The fuzz build: clang (the rest of the build stays on g++) and its symbolizer.
FUZZ=(clang-19 libclang-rt-19-dev llvm-19)

case "${1:-all}" in
  build) PACKAGES=("${BUILD[@]}") ;;
  package) PACKAGES=("${BUILD[@]}" "${PACKAGE[@]}") ;;
  all) PACKAGES=("${BUILD[@]}" "${PACKAGE[@]}" "${TEST[@]}") ;;
  --fuzz) PACKAGES=("${BUILD[@]}" "${PACKAGE[@]}" "${TEST[@]}" "${FUZZ[@]}") ;;
  *) echo "usage: scripts/setup.sh [all|build|package|--fuzz]" >&2; exit 2 ;;
esac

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
