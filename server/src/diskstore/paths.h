#pragma once
// Where the server keeps its data, relative to its working directory.

namespace kord::diskstore {

inline constexpr const char* DATA_DIR = "./data";
// The data file, replaced whole by every flush.
inline constexpr const char* PERSIST_FILE = "./data/data.bin";
// The flush writes here first, then renames it over PERSIST_FILE. Lives in the working
// directory itself; exists only while a flush runs or after a failed one.
inline constexpr const char* PERSIST_TEMP_FILE = "__kordata_file.bin";
// Local snapshots, one file each.
inline constexpr const char* DIR_SNAPSHOT = "./data/snapshots";
// Named (remote) snapshots.
inline constexpr const char* DIR_REMOTE_SNAPSHOT = "./data/snapshots/remote";
// A --restore name is joined onto this directory.
inline constexpr const char* DIR_RESTORE_BASE = "data/snapshots";

}  // namespace kord::diskstore
