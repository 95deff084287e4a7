# korvane_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2): a GoogleTest executable run by CTest.
# Nothing is built when the tests are switched off (BUILD_TESTING).
function(korvane_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# korvane_benchmark(NAME [ALLOC] SOURCES ... LIBS ...): a Google Benchmark executable (not run by CTest).
# ALLOC links the server's allocator (left out of sanitizer builds, see KORVANE_BENCH_ALLOC).
function(korvane_benchmark name)
  if(NOT KORVANE_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "ALLOC" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  if(B_ALLOC)
    target_link_libraries(${name} PRIVATE ${KORVANE_BENCH_ALLOC})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
