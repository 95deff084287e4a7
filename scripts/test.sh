#!/usr/bin/env bash
# Installs what is missing, builds everything (benchmarks included) with warnings as errors,
# and runs every test: the unit tests (CTest), the black-box suite (pytest against the real
# binaries, including the install tree and the Debian package), the unit tests of the engine,
# the client library, korsh and kor-bench once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short pass of every fuzz target (scripts/fuzz.sh,
# KORVANE_FUZZ_SECONDS each, default 20).
# KORVANE_SANITIZE_TESTS=0 skips the sanitizer pass, KORVANE_FUZZ_TESTS=0 the fuzz pass.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
JOBS=$(nproc)
BUILD_DIR=${KORVANE_BUILD_DIR:-build/test}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_WERROR=ON \
  -DKORVANE_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS"

# The black-box tests spend most of their time waiting on servers, not computing, so several run
# at once even on two cores (KORVANE_TEST_WORKERS, default 4); the few that bind the default
# ports share one worker (see DEFAULT_PORTS in tests/kord_harness.py).
KORVANE_BIN="$(pwd)/$BUILD_DIR/bin" KORVANE_BUILD="$(pwd)/$BUILD_DIR" pytest-3 -q -p no:cacheprovider \
  -n "${KORVANE_TEST_WORKERS:-4}" --dist loadgroup tests

if [ "${KORVANE_SANITIZE_TESTS:-1}" != 0 ]; then
  # The unit tests of the engine (the code that handles untrusted bytes and shared state), of
  # the client library, of the shell (korsh) and of the load generator (kor-bench). The
  # server's network and settings layers are left to the black-box suite, which keeps this
  # short. The benchmarks are configured too (not built), so that the sanitizer build keeps
  # configuring with them.
  SAN_TESTS=(protocol_parser_test protocol_parser_fuzz_test libkor_utf8_test resp_output_test
             coredb_data_test coredb_siphash_test coredb_htable_test coredb_get_keys_test
             coredb_test actions_test dispatch_test diskstore_test compat_test workpool_test
             writelog_test korclient_decoder_test korclient_receive_buffer_test
             korclient_query_test korclient_connection_test korsh_printer_test korsh_history_test
             korsh_completion_test korsh_argparse_test korbench_test korbench_framer_test
             replication_test replication_channel_test memory_test)
  SAN_DIR=${BUILD_DIR}-asan
  # Unoptimised: the sanitizers check the same at -O0, and it compiles in half the time.
  cmake -S . -B "$SAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DKORVANE_WERROR=ON \
    -DKORVANE_SANITIZE=address,undefined -DKORVANE_BENCHMARKS=ON >/dev/null
  cmake --build "$SAN_DIR" -j"$JOBS" --target "${SAN_TESTS[@]}"
  regex="^($(IFS='|'; echo "${SAN_TESTS[*]}"))\$"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$SAN_DIR" --output-on-failure -j"$JOBS" -R "$regex"
fi

if [ "${KORVANE_FUZZ_TESTS:-1}" != 0 ]; then
  # Every decoder for a short fixed time, starting from its checked-in seeds and the
  # reproducers of past findings, so a regression in one shows up at once.
  KORVANE_FUZZ_BUILD_DIR=${BUILD_DIR}-fuzz bash scripts/fuzz.sh --all "${KORVANE_FUZZ_SECONDS:-20}"
fi
