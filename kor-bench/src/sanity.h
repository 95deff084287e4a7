#pragma once
// The sanity test run before any load: over one blocking client connection it checks that the
// server answers HEYA with HEY!, stores a 65536-character random value under a random key,
// reads exactly that value back and deletes the key again. A passing test leaves no key behind.

#include <cstdint>
#include <expected>
#include <string>

namespace korbench {

// Success, or the failure text: "HEYA test failed", "SET test failed", "GET test failed",
// "DEL test failed", or the text of a connection or I/O error.
std::expected<void, std::string> run_sanity_test(const std::string& host, std::uint16_t port);

}  // namespace korbench
