#!/usr/bin/env bash
# Runs the black-box suite against programs built with ThreadSanitizer (g++), to find data races
# in the server's threads: the connection workers, the table's shards, background saves and
# snapshots.
#
#   scripts/tsan.sh                   the whole suite
#   scripts/tsan.sh tests/test_x.py   pytest arguments instead of the whole suite
#
# Every program under test (kord, korsh, kor-bench) is the ThreadSanitizer build. The one
# figure that means nothing under it, the memory an idle connection costs, is left out by
# KORVANE_TSAN=1; the test that measures it still runs and checks everything else.
#
# The build lives in KORVANE_TSAN_BUILD_DIR (default build/tsan). Reports are written to files,
# not to the programs' standard error (which the tests read); the script prints every report
# and ends non-zero when there is one, or when a test fails. Slow: not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
BUILD_DIR=${KORVANE_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_SANITIZE=thread -DKORVANE_BENCHMARKS=OFF -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
# The man pages too: the install tests install this build.
cmake --build "$BUILD_DIR" -j"$(nproc)" --target kord korsh kor-bench korvane_man

ARGS=("$@")
[ ${#ARGS[@]} -gt 0 ] || ARGS=(tests)

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
status=0
TSAN_OPTIONS="log_path=$reports/race suppressions=$(pwd)/scripts/tsan.supp second_deadlock_stack=1 history_size=4" \
  KORVANE_TSAN=1 KORVANE_BIN="$(pwd)/$BUILD_DIR/bin" KORVANE_BUILD="$(pwd)/$BUILD_DIR" pytest-3 -q -p no:cacheprovider "${ARGS[@]}" || status=$?

if compgen -G "$reports/race.*" >/dev/null; then
  for report in "$reports"/race.*; do
    echo "--- ThreadSanitizer report ($(basename "$report")):" >&2
    cat "$report" >&2
  done
  echo "FAILED: ThreadSanitizer reported $(cat "$reports"/race.* | grep -c '^WARNING: ThreadSanitizer') problem(s)" >&2
  status=1
fi
exit "$status"
