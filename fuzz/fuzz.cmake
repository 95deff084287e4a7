# Initial cache of the fuzz build: `cmake -C fuzz/fuzz.cmake -S . -B build/fuzz`.
#
# The whole tree is compiled by clang 19 with libFuzzer's coverage instrumentation, AddressSanitizer
# and UndefinedBehaviorSanitizer; only the fuzz executables link libFuzzer's driver. UBSan stops
# at its first report (without -fno-sanitize-recover it would print and let the run pass). The
# normal build stays on g++; this one lives in its own build directory.
set(CMAKE_C_COMPILER clang-19 CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++-19 CACHE STRING "")
set(CMAKE_BUILD_TYPE Fuzz CACHE STRING "")
set(KORVANE_FUZZ_FLAGS
    "-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined")
set(CMAKE_C_FLAGS_FUZZ "${KORVANE_FUZZ_FLAGS}" CACHE STRING "")
set(CMAKE_CXX_FLAGS_FUZZ "${KORVANE_FUZZ_FLAGS}" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS_FUZZ "-fsanitize=address,undefined" CACHE STRING "")
set(KORVANE_FUZZ ON CACHE BOOL "")
set(KORVANE_BENCHMARKS OFF CACHE BOOL "")
set(BUILD_TESTING OFF CACHE BOOL "")
