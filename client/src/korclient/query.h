#pragma once
// A query under construction and its wire form.
//
// Each appended argument is serialised at once into the body (`+`, byte length, LF, bytes, LF);
// the packet is "*1\n", "_", the argument count, LF, then the body. Writing never changes the
// query, so one Query may be sent any number of times. Not thread-safe for concurrent mutation.

#include <charconv>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "korclient/errors.h"

namespace korclient {

// The caller-error message of appending an empty argument.
inline constexpr std::string_view EMPTY_ARGUMENT = "Argument cannot be empty";

class Query {
 public:
  Query() = default;

  // Appends one argument. An empty argument is refused with EMPTY_ARGUMENT and the query is
  // left unchanged.
  std::expected<void, std::string_view> _push_arg(std::string_view argument);

  std::uint64_t arg_count() const { return count_; }
  const std::string& body() const { return body_; }

  // Writes the packet as the pieces "*1\n", "_", the decimal count, "\n", the body, calling
  // `write(std::string_view) -> std::error_code` once per piece in that order and stopping at
  // the first error, which is returned. A query without arguments writes nothing and returns
  // ClientErrc::ZeroLengthQuery.
  template <class Write>
  std::error_code write_query_to(Write&& write) const;

  // The whole packet in one buffer, with no zero-length check (zero arguments give the header
  // followed by a count of 0).
  std::string to_packet() const;

 private:
  std::uint64_t count_ = 0;
  std::string body_;
};

// The five pieces of a query's packet, for writers that gather them. Borrows the query's body
// (the query must outlive it and stay unchanged) and holds the count's digits itself, so it is
// neither copyable nor movable.
class PacketPieces {
 public:
  explicit PacketPieces(const Query& query);
  PacketPieces(const PacketPieces&) = delete;
  PacketPieces& operator=(const PacketPieces&) = delete;

  const std::string_view (&views() const)[5] { return views_; }

 private:
  char digits_[20];
  std::string_view views_[5];
};

template <class Write>
std::error_code Query::write_query_to(Write&& write) const {
  if (count_ == 0) return make_error_code(ClientErrc::ZeroLengthQuery);
  const PacketPieces pieces(*this);
  for (std::string_view piece : pieces.views()) {
    if (std::error_code ec = write(piece)) return ec;
  }
  return {};
}

}  // namespace korclient
