#pragma once
// Turning a line typed by a person (or built by a tool) into query arguments.
//
// A line splits into the successive matches of ("[^"]*"|'[^']*'|[\S]+)+ under leftmost-first,
// greedy matching with Unicode white space; every quote character is then removed from each
// match. So `SET x "hello world"` gives SET, x and hello world; `it's` gives its. The pattern is
// compiled once on first use and only read afterwards: all functions here are thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "korclient/query.h"

namespace libkor {

// The arguments of `line` (UTF-8), in order. White space between matches is dropped; an empty
// result is possible for an empty quoted pair. Ill-formed UTF-8 is never an error: each maximal
// ill-formed subsequence becomes U+FFFD before splitting.
std::vector<std::string> split_into_args(std::string_view line);

// A Query holding every argument of `line` in order. An empty argument is refused with
// korclient::EMPTY_ARGUMENT ("Argument cannot be empty"). A line without arguments gives a
// Query with none, which the connections refuse to run.
std::expected<korclient::Query, std::string_view> turn_into_query(std::string_view line);

// The complete query packet for `line`, byte for byte what a Query built from the same line
// writes, ready for a socket. Empty arguments are refused as by turn_into_query; a line without
// arguments yields the packet for zero arguments ("*1\n_0\n"), which callers should not send.
std::expected<std::vector<std::uint8_t>, std::string_view> into_raw_query(std::string_view line);

}  // namespace libkor
