#pragma once
// Small state files beside the data (a replica's position, a primary's history): read whole,
// and replaced whole by a temporary file, fsync, rename and a sync of the directory, so that a
// crash leaves either the old file or the new one, and a replacement that returned is kept.
//
// Errors are texts for a log line: what failed, the file and the OS text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kord::replication {

// The file's bytes; empty when there is no such file.
std::expected<std::optional<std::string>, std::string> read_small_file(const std::string& path);
// Replaces the file with `text`, or removes it when `text` is empty.
std::expected<void, std::string> write_small_file(const std::string& path,
                                                  const std::optional<std::string>& text);

// Reads the line "`name` N\n" (N a decimal u64) off the front of `text`; empty, leaving `text`
// as it was, when the front is not such a line.
std::optional<std::uint64_t> take_number_line(std::string_view& text, std::string_view name);

}  // namespace kord::replication
