#pragma once
// Lossy UTF-8 decoding of received bytes.

#include <string>
#include <string_view>

namespace korclient {

// Returns `bytes` with every maximal ill-formed subsequence replaced by U+FFFD (EF BF BD), the
// Unicode Standard's recommended practice. Valid input is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace korclient
