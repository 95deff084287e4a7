#pragma once
// Base64 (RFC 4648, standard alphabet, with padding), as etcd's JSON gateway writes keys and
// values. Plain functions on bytes; no state.

#include <optional>
#include <string>
#include <string_view>

namespace kord::cluster {

std::string base64_encode(std::string_view bytes);
// Empty for text that is not canonical padded base64 (a wrong length, a stray character, bits
// set in the padding).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kord::cluster
