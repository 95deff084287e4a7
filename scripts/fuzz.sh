#!/usr/bin/env bash
# Coverage-guided fuzzing of the decoders (libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer).
#
#   scripts/fuzz.sh --list              the target names, one a line
#   scripts/fuzz.sh TARGET SECONDS      fuzz one target for SECONDS
#   scripts/fuzz.sh --all SECONDS       fuzz every target for SECONDS each, several at once
#
# Installs clang through scripts/setup.sh --fuzz when it is missing and builds what is needed in
# its own build directory (KORVANE_FUZZ_BUILD_DIR, default build/fuzz). Each run starts from the
# checked-in seeds and reproducers in fuzz/corpus/TARGET (read, never written) and keeps what it
# finds in BUILD_DIR/corpus/TARGET. Ends non-zero on any crash, leak, hang (a single input
# running past KORVANE_FUZZ_TIMEOUT seconds, default 10), memory exhaustion or sanitizer report,
# and prints the path of the input that caused it (under BUILD_DIR/artifacts). Replay one with
# `BUILD_DIR/bin/fuzz_TARGET FILE`. KORVANE_FUZZ_JOBS caps how many targets --all runs at once
# (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

TARGETS=(packet response datafile snapshot elstore neocopy settings shell_line writelog_replay
         bench_frame input_buffer replication_stream)

dict_of() {
  case "$1" in
    packet | response | bench_frame | input_buffer) echo fuzz/tarvex.dict ;;
    datafile | snapshot | elstore | neocopy | writelog_replay | replication_stream) echo fuzz/binary.dict ;;
    settings) echo fuzz/settings.dict ;;
    shell_line) echo fuzz/shell.dict ;;
  esac
}

usage() {
  echo "usage: scripts/fuzz.sh --list | TARGET SECONDS | --all SECONDS" >&2
  exit 2
}

is_target() {
  local t
  for t in "${TARGETS[@]}"; do [ "$t" = "$1" ] && return 0; done
  return 1
}

BUILD_DIR=${KORVANE_FUZZ_BUILD_DIR:-build/fuzz}

build() {
  bash scripts/setup.sh --fuzz
  mkdir -p "$BUILD_DIR"
  # Several runs may start at once; one of them builds while the others wait.
  (
    flock 9
    if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
      cmake -C fuzz/fuzz.cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
    fi
    cmake --build "$BUILD_DIR" -j"$(nproc)" --target "$@" | grep -v '^\[' || true
    for t in "$@"; do
      [ -x "$BUILD_DIR/bin/$t" ] || { echo "ERROR: $t was not built" >&2; exit 1; }
    done
  ) 9>"$BUILD_DIR/.build.lock"
}

# Fuzzes one built target; its libFuzzer output goes to standard error (or the log given).
run_target() {
  local target=$1 seconds=$2 log=${3:-/dev/stderr}
  local corpus="$BUILD_DIR/corpus/$target" artifacts="$BUILD_DIR/artifacts"
  mkdir -p "$corpus" "$artifacts"
  local status=0
  ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
    "$BUILD_DIR/bin/fuzz_$target" \
    -max_total_time="$seconds" -timeout="${KORVANE_FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 \
    -max_len=4096 -dict="$(dict_of "$target")" -artifact_prefix="$artifacts/$target-" \
    -print_final_stats=1 "$corpus" "fuzz/corpus/$target" >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    local found
    found=$(grep -ao "written to $artifacts/[^ ]*" "$log" | tail -1 | sed 's/^written to //' || true)
    echo "FAILED: fuzz target $target (status $status); reproducer: ${found:-none written}" >&2
    return 1
  fi
  echo "ok: fuzz target $target, $seconds s, $(grep -ao 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}') runs" >&2
}

[ $# -ge 1 ] || usage
case "$1" in
  --list)
    [ $# -eq 1 ] || usage
    printf '%s\n' "${TARGETS[@]}"
    ;;
  --all)
    [ $# -eq 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || usage
    build "${TARGETS[@]/#/fuzz_}"
    logs=$(mktemp -d)
    trap 'rm -rf "$logs"' EXIT
    jobs_max=${KORVANE_FUZZ_JOBS:-$(nproc)}
    pids=()
    for t in "${TARGETS[@]}"; do
      while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
      run_target "$t" "$2" "$logs/$t.log" &
      pids+=("$!")
    done
    failed=0
    for i in "${!TARGETS[@]}"; do
      if ! wait "${pids[$i]}"; then
        failed=1
        echo "--- end of the log of ${TARGETS[$i]}:" >&2
        tail -n 60 "$logs/${TARGETS[$i]}.log" >&2
      fi
    done
    exit "$failed"
    ;;
  *)
    [ $# -eq 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || usage
    is_target "$1" || { echo "ERROR: unknown fuzz target '$1' (see scripts/fuzz.sh --list)" >&2; exit 2; }
    build "fuzz_$1"
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    # The whole libFuzzer output is shown as it comes, and kept to find the reproducer.
    tail -f "$log" >&2 &
    tailer=$!
    status=0
    run_target "$1" "$2" "$log" || status=$?
    sleep 0.2
    kill "$tailer" 2>/dev/null || true
    exit "$status"
    ;;
esac
