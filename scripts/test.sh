#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and runs every test:
# the unit tests (CTest) and the black-box suite (pytest) against the real binaries.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
BUILD_DIR=${KORVANE_BUILD_DIR:-build/test}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"

if compgen -G "tests/test_*.py" >/dev/null; then
  KORVANE_BIN="$(pwd)/$BUILD_DIR/bin" pytest-3 -q -p no:cacheprovider tests
fi
