#!/usr/bin/env bash
# Builds the micro-benchmarks and runs them all (or those whose names match $1, e.g. "coredb").
# Figures depend on the machine and its load: compare runs made side by side.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
BUILD_DIR=${KORVANE_BUILD_DIR:-build/bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DKORVANE_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
for bench in "$BUILD_DIR"/bench/*; do
  [ -x "$bench" ] || continue
  case "$(basename "$bench")" in *${1:-}*) ;; *) continue ;; esac
  echo "== $(basename "$bench")"
  "$bench"
done
