/*
 * Builds a query's wire form as arguments arrive: the body grows with each one, while the header
 * and count are produced only when the packet is written.
 */
#include "korclient/query.h"

namespace korclient {
namespace {

void append_decimal(std::string& out, std::uint64_t value) {
  // Twenty characters hold the largest 64-bit value, 18446744073709551615, so the conversion
  // cannot run out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::expected<void, std::string_view> Query::_push_arg(std::string_view argument) {
  if (argument.empty()) return std::unexpected(EMPTY_ARGUMENT);
  body_.push_back('+');
  append_decimal(body_, argument.size());
  body_.push_back('\n');
  body_.append(argument);
  body_.push_back('\n');
  ++count_;
  return {};
}

PacketPieces::PacketPieces(const Query& query) {
  const auto end = std::to_chars(digits_, digits_ + sizeof digits_, query.arg_count()).ptr;
  views_[0] = "*1\n";
  views_[1] = "_";
  // Points into this object's own digits_, which a copied view would still refer to.
  views_[2] = std::string_view(digits_, static_cast<std::size_t>(end - digits_));
  views_[3] = "\n";
  views_[4] = query.body();
}

std::string Query::to_packet() const {
  std::string packet;
  // The header, up to 20 digits and an LF need at most 25 bytes, so appending causes no
  // reallocation.
  packet.reserve(body_.size() + 26);
  packet.append("*1\n_");
  append_decimal(packet, count_);
  packet.push_back('\n');
  packet.append(body_);
  return packet;
}

}  // namespace korclient
