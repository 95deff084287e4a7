/*
 * Keeps a replica's place in the stream under one mutex, and turns it into text and back for the
 * position file. Swaps and applied records move the place, and claim() decides whether a save may
 * name it. Parsing is strict, so that a damaged file gives an error instead of a wrong place to
 * resume from.
 */
#include "replication/position.h"

#include "replication/small_file.h"

namespace kord::replication {
namespace {

constexpr std::string_view HEADER = "kord replica position v1\n";

}  // namespace

ReplicaPosition::ReplicaPosition(std::optional<SavedPosition> start)
    : pos_(start.value_or(SavedPosition{})), exact_from_(0) {}

SavedPosition ReplicaPosition::current() const {
  std::lock_guard lock(mu_);
  return pos_;
}

void ReplicaPosition::swapped_in(std::uint64_t history, std::uint64_t image_seq,
                                 std::uint64_t image_end, std::uint64_t term) {
  std::lock_guard lock(mu_);
  // Example: with image_seq 10 and image_end 15, applied starts at 9 and claim() stays empty until
  // applied is 14, because 14 + 1 reaches 15.
  pos_ = SavedPosition{history, image_seq - 1, term};
  exact_from_ = image_end;
}

// Leaves the term as it was; a record of a new term needs the overload below.
void ReplicaPosition::applied(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  pos_.applied = seq;
}

void ReplicaPosition::applied(std::uint64_t seq, std::uint64_t term) {
  std::lock_guard lock(mu_);
  pos_.applied = seq;
  pos_.term = term;
}

void ReplicaPosition::set(const SavedPosition& pos) {
  std::lock_guard lock(mu_);
  pos_ = pos;
  // 0 lifts the catch-up condition of an earlier full copy, so the new place can be claimed at
  // once.
  exact_from_ = 0;
}

void ReplicaPosition::forget() {
  std::lock_guard lock(mu_);
  pos_ = SavedPosition{};
  exact_from_ = 0;
}

std::optional<SavedPosition> ReplicaPosition::claim() const {
  std::lock_guard lock(mu_);
  // History 0 stands for no position, as after forget() or a start without a saved one.
  if (pos_.history == 0 || pos_.applied + 1 < exact_from_) return std::nullopt;
  return pos_;
}

std::string position_text(const SavedPosition& pos) {
  std::string text = std::string(HEADER) + "history " + std::to_string(pos.history) +
                     "\napplied " + std::to_string(pos.applied) + "\n";
  if (pos.term != 0) text += "term " + std::to_string(pos.term) + "\n";
  return text;
}

std::optional<SavedPosition> parse_position(std::string_view text) {
  if (!text.starts_with(HEADER)) return std::nullopt;
  text.remove_prefix(HEADER.size());
  auto history = take_number_line(text, "history");
  if (!history) return std::nullopt;
  auto applied = take_number_line(text, "applied");
  if (!applied) return std::nullopt;
  std::uint64_t term = 0;
  if (!text.empty()) {
    auto t = take_number_line(text, "term");
    // A term line of 0 is refused because position_text() leaves that line out, and so is anything
    // after the term.
    if (!t || *t == 0 || !text.empty()) return std::nullopt;
    term = *t;
  }
  return SavedPosition{*history, *applied, term};
}

std::expected<std::optional<SavedPosition>, std::string> read_position(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::unexpected(text.error());
  // Two layers: the outer one failed to read, the inner one is empty when there is no file.
  if (!*text) return std::nullopt;
  auto pos = parse_position(**text);
  if (!pos) return std::unexpected("The replica position in '" + path + "' is damaged");
  return pos;
}

std::expected<void, std::string> write_position(const std::optional<SavedPosition>& pos,
                                                const std::string& path) {
  return write_small_file(path, pos ? std::optional(position_text(*pos)) : std::nullopt);
}

}  // namespace kord::replication
