#include "replication/position.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kord::replication {
namespace {

constexpr std::string_view HEADER = "kord replica position v1\n";

std::optional<std::uint64_t> number_line(std::string_view& text, std::string_view name) {
  if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != ' ') {
    return std::nullopt;
  }
  text.remove_prefix(name.size() + 1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() ||
      *end != '\n') {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return v;
}

std::string os_error(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

}  // namespace

ReplicaPosition::ReplicaPosition(std::optional<SavedPosition> start)
    : pos_(start.value_or(SavedPosition{})), exact_from_(0) {}

SavedPosition ReplicaPosition::current() const {
  std::lock_guard lock(mu_);
  return pos_;
}

void ReplicaPosition::swapped_in(std::uint64_t history, std::uint64_t image_seq,
                                 std::uint64_t image_end) {
  std::lock_guard lock(mu_);
  pos_ = SavedPosition{history, image_seq - 1};
  exact_from_ = image_end;
}

void ReplicaPosition::applied(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  pos_.applied = seq;
}

void ReplicaPosition::forget() {
  std::lock_guard lock(mu_);
  pos_ = SavedPosition{};
  exact_from_ = 0;
}

std::optional<SavedPosition> ReplicaPosition::claim() const {
  std::lock_guard lock(mu_);
  if (pos_.history == 0 || pos_.applied + 1 < exact_from_) return std::nullopt;
  return pos_;
}

std::string position_text(const SavedPosition& pos) {
  return std::string(HEADER) + "history " + std::to_string(pos.history) + "\napplied " +
         std::to_string(pos.applied) + "\n";
}

std::optional<SavedPosition> parse_position(std::string_view text) {
  if (!text.starts_with(HEADER)) return std::nullopt;
  text.remove_prefix(HEADER.size());
  auto history = number_line(text, "history");
  if (!history) return std::nullopt;
  auto applied = number_line(text, "applied");
  if (!applied || !text.empty()) return std::nullopt;
  return SavedPosition{*history, *applied};
}

std::expected<std::optional<SavedPosition>, std::string> read_position(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(os_error("Cannot read", path, errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto pos = parse_position(text.str());
  if (!pos) return std::unexpected("The replica position in '" + path + "' is damaged");
  return pos;
}

std::expected<void, std::string> write_position(const std::optional<SavedPosition>& pos,
                                                const std::string& path) {
  if (!pos) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(os_error("Cannot remove", path, errno));
    }
    return {};
  }
  const std::string temp = path + ".tmp";
  const std::string text = position_text(*pos);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error("Cannot create", temp, errno));
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(os_error("Cannot write", temp, err));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(os_error("Cannot rename to", path, errno));
  }
  return {};
}

}  // namespace kord::replication
