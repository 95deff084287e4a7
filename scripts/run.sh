#!/usr/bin/env bash
# Installs what is missing, builds kord, korsh and kor-bench (no tests, no benchmarks) and runs
# kord in the foreground with its data in ./run/ (ignored by git). Extra arguments go to kord,
# e.g. scripts/run.sh --port 2010 --noart. Ctrl-C stops the server after a final save.
# The shell and the load generator are beside it: build/release/bin/korsh, .../kor-bench.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build
BUILD_DIR=${KORVANE_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DKORVANE_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target kord korsh kor-bench
mkdir -p run
cd run
exec "../$BUILD_DIR/bin/kord" "$@"
