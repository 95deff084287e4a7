#!/usr/bin/env bash
# Installs what is missing and builds the Debian package of the three programs, the service
# unit, the man pages and the sample configuration: build/package/korvane_<version>_<arch>.deb.
# Install it with: apt-get install ./build/package/korvane_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh package
BUILD_DIR=${KORVANE_BUILD_DIR:-build/package}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DKORVANE_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/korvane_*.deb)
# cpack writes a package without dependencies, and exits 0, when it cannot work them out.
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *libssl*) ;;
  *) echo "ERROR: $deb has no shared-library dependencies (Depends: '$depends')" >&2; exit 1 ;;
esac
echo "$deb"
