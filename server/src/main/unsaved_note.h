#pragma once
// What the operator reads, once, when the final save fails: that the table now lives only in
// memory, that killing the process loses it, and what to do at the place that failed so that
// the next attempt (every 10 s) can succeed.

#include <string>

#include "diskstore/disk_error.h"

namespace kord::main {

// "The table is only in memory until a save succeeds: killing the process now loses it. Make
// room on the file system that holds '/srv/kor/__kordata_file.bin'; the save is retried every
// 10 s". The advice follows the OS error; the path is made absolute against the working
// directory (the working directory itself when the error names none).
std::string unsaved_table_note(const diskstore::DiskError& error);

}  // namespace kord::main
