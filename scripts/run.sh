#!/usr/bin/env bash
# Installs what is missing, builds kord and runs it in the foreground with its data in ./run/
# (ignored by git). Extra arguments go to kord, e.g. scripts/run.sh --port 2010 --noart.
# Ctrl-C stops the server after a final save.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
BUILD_DIR=${KORVANE_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target kord
mkdir -p run
cd run
exec "../$BUILD_DIR/bin/kord" "$@"
