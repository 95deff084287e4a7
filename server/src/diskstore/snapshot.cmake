# kord::diskstore::snapshot: local snapshots (the engine, names, crash-safe snapshot files).
add_library(kord_snapshot snapshot.cpp snapshot_file.cpp snapshot_name.cpp)
target_include_directories(kord_snapshot PUBLIC ${KORD_SRC})
target_link_libraries(kord_snapshot PUBLIC kord_diskstore kord_coredb kord_logging
                                    PRIVATE PkgConfig::PCRE2)

korvane_test(snapshot_test
  SOURCES snapshot_test.cpp snapshot_name_test.cpp snapshot_file_test.cpp
  LIBS kord_snapshot kord_testing)

korvane_benchmark(snapshot_bench ALLOC
  SOURCES snapshot_bench.cpp
  LIBS kord_snapshot)
