#pragma once
// UTF-8: the one validator and lossy decoder of the server and the clients (wire content,
// typed lines, file names given as settings, old data files).
//
// Every ill-formed sequence is replaced by U+FFFD (the bytes EF BF BD), one replacement per
// maximal subpart: a lead byte followed by the longest run of continuation bytes that could
// still begin a well-formed sequence. So "\xE2\x82" (a truncated euro sign) becomes one
// U+FFFD, while "\xC0\xAF" (an overlong slash; C0 can never start a sequence) becomes two.
// Well-formed input, ASCII or not, comes out byte for byte.
//
// Pure functions; safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace libkor {

// The decoded text, sized exactly to its content. Well-formed input is copied in a single pass
// that validates as it copies; only ill-formed input takes a second, replacing pass over the
// bytes that follow the first fault.
std::string decode_utf8_lossy(std::string_view bytes);

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// True when all of `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace libkor
