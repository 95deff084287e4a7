/*
 * Turns a history record into text and back, keeps it in a small file, and decides at start
 * whether the earlier history goes on. The record that read_history() finds is what
 * numbering_from() and choose_history() take as `prior`. Its optional clean part carries the
 * decision: without it the numbers start at 1 and the history is not kept.
 */
#include "replication/history.h"

#include <random>

#include "replication/small_file.h"

namespace kord::replication {
namespace {

constexpr std::string_view HEADER = "kord history v1\n";

}  // namespace

std::string history_text(const HistoryRecord& record) {
  std::string text = std::string(HEADER) + "history " + std::to_string(record.history) + "\n";
  if (record.clean) {
    text += "next " + std::to_string(record.clean->next_seq) + "\nkeys " +
            std::to_string(record.clean->keys) + "\n";
  }
  return text;
}

std::optional<HistoryRecord> parse_history(std::string_view text) {
  if (!text.starts_with(HEADER)) return std::nullopt;
  text.remove_prefix(HEADER.size());
  auto history = take_number_line(text, "history");
  if (!history || *history == 0) return std::nullopt;
  HistoryRecord record{*history, std::nullopt};
  // Without a clean stop the text ends here; otherwise both remaining lines must follow in order,
  // with nothing after them.
  if (text.empty()) return record;
  auto next = take_number_line(text, "next");
  if (!next || *next == 0) return std::nullopt;
  auto keys = take_number_line(text, "keys");
  if (!keys || !text.empty()) return std::nullopt;
  record.clean = CleanStop{*next, *keys};
  return record;
}

std::expected<std::optional<HistoryRecord>, std::string> read_history(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::unexpected(text.error());
  // A missing file is an empty success and damaged text an error, so a caller can tell a first
  // start from damage.
  if (!*text) return std::nullopt;
  auto record = parse_history(**text);
  if (!record) return std::unexpected("The history in '" + path + "' is damaged");
  return record;
}

std::expected<void, std::string> write_history(const std::optional<HistoryRecord>& record,
                                               const std::string& path) {
  return write_small_file(path, record ? std::optional(history_text(*record)) : std::nullopt);
}

std::uint64_t numbering_from(const std::optional<HistoryRecord>& prior) {
  return prior && prior->clean ? prior->clean->next_seq : 1;
}

HistoryChoice choose_history(const std::optional<HistoryRecord>& prior, const StartFacts& now) {
  if (!prior) return {false, "no earlier history here"};
  if (now.restoring) return {false, "a snapshot was restored"};
  if (!prior->clean) {
    return {false, "the last run did not stop cleanly, so it may have streamed records it lost"};
  }
  // Tested before the numbers, because a run without a log starts again at 1 and would otherwise
  // get the less telling reason below.
  if (!now.logged) return {false, "without a write log the numbers start again"};
  if (now.next_seq != prior->clean->next_seq) {
    return {false, "the numbers do not go on from the clean stop (it ended before record " +
                       std::to_string(prior->clean->next_seq) + ", this run starts at " +
                       std::to_string(now.next_seq) + ")"};
  }
  if (now.keys != prior->clean->keys) {
    return {false, "the table holds " + std::to_string(now.keys) + " keys, the clean stop saved " +
                       std::to_string(prior->clean->keys)};
  }
  return {true, {}};
}

std::uint64_t new_history_id() {
  std::random_device rd;
  // Starting from 0 makes the loop draw at least once, and again whenever the result is 0, which
  // parse_history() refuses.
  std::uint64_t h = 0;
  while (h == 0) h = (std::uint64_t{rd()} << 32) ^ rd();
  return h;
}

}  // namespace kord::replication
