// Randomised properties of the query parser, beyond the fixed tables of parser_test.cpp:
//   - random well-formed packets (nested arrays, boundary integers, texts holding LF, '*' and
//     multi-byte UTF-8, leading zeros, batches) parse back to exactly what was encoded, every
//     proper prefix of them asks for more bytes, and what follows them decides only whether
//     the packet stands alone;
//   - random buffers of every byte value, biased toward protocol tokens and huge counts,
//     always get a result, never one that claims bytes beyond the buffer, and a definite
//     failure never changes when more bytes arrive. The connection relies on that: it drops
//     its input after a failure, which must never throw away a packet still arriving.
// Seeds are fixed, so a failure is reproducible; the failing input is printed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/parser.h"

namespace kord::protocol {
namespace {

using Result = std::expected<Parsed, ParseFailure>;

// Parses a heap copy of exactly these bytes, so that a read past the end is caught by the
// address sanitizer.
Result parse_exact(std::string_view bytes) {
  const std::vector<char> exact(bytes.begin(), bytes.end());
  return parse(std::span<const char>(exact.data(), exact.size()));
}

std::string visible(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes.substr(0, 160)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return bytes.size() > 160 ? out + "... (" + std::to_string(bytes.size()) + " bytes)" : out;
}

bool same(const Element& a, const Element& b);

bool same_elements(const std::vector<Element>& a, const std::vector<Element>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

bool same(const Element& a, const Element& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* array = std::get_if<Array>(&a.value)) {
    return same_elements(*array, std::get<Array>(b.value));
  }
  if (const auto* text = std::get_if<std::string>(&a.value)) {
    return *text == std::get<std::string>(b.value);
  }
  if (const auto* number = std::get_if<std::uint64_t>(&a.value)) {
    return *number == std::get<std::uint64_t>(b.value);
  }
  return std::get<FlatArray>(a.value) == std::get<FlatArray>(b.value);
}

bool same(const Query& a, const Query& b) {
  if (a.index() != b.index()) return false;
  if (const auto* single = std::get_if<Single>(&a)) {
    return same(single->element, std::get<Single>(b).element);
  }
  return same_elements(std::get<Pipelined>(a).elements, std::get<Pipelined>(b).elements);
}

// Random well-formed packets together with the query each must parse to.
class PacketMaker {
 public:
  explicit PacketMaker(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // A symbol and the size line for n, sometimes with leading zeros (which the reader
  // accepts), appended to `wire`.
  void put_header(std::string& wire, char symbol, std::uint64_t n) {
    wire += symbol;
    wire.append(below(4) == 0 ? below(3) + 1 : 0, '0');
    wire += std::to_string(n);
    wire += '\n';
  }

  // A String element or flat-array item holding `content`.
  void put_string(std::string& wire, std::string_view content) {
    put_header(wire, '+', content.size());
    wire += content;
    wire += '\n';
  }

  std::string text() {
    static const std::string_view pieces[] = {"a", "Z", "0", "9", " ", "\n", "*", "+", ":",
                                              "&", "_", "!", "\xC3\xA9", "\xE2\x82\xAC",
                                              "\xF0\x9F\x98\x80", "\x7F", std::string_view("\0", 1)};
    std::string out;
    for (std::size_t k = below(5) == 0 ? 0 : below(12) + 1; k > 0; --k) {
      out += pieces[below(std::size(pieces))];
    }
    return out;
  }

  std::uint64_t number() {
    static const std::uint64_t edges[] = {0, 1, 9, 10, 99, 4294967295u, 4294967296u,
                                          9223372036854775808u, 18446744073709551615u};
    return below(2) == 0 ? edges[below(std::size(edges))] : rng_() >> below(64);
  }

  Element element(std::string& wire, int depth) {
    Element e;
    switch (depth >= 4 ? below(3) : below(4)) {
      case 0: {
        std::string t = text();
        put_string(wire, t);
        e.value = std::move(t);
        break;
      }
      case 1: {
        const std::uint64_t v = number();
        std::string digits(below(3), '0');
        digits += std::to_string(v);
        put_header(wire, ':', digits.size());
        wire += digits;
        wire += '\n';
        e.value = v;
        break;
      }
      case 2: {
        FlatArray items(below(5));
        put_header(wire, '_', items.size());
        for (auto& item : items) {
          item = text();
          put_string(wire, item);
        }
        e.value = std::move(items);
        break;
      }
      default: {
        Array items;
        const std::size_t count = below(4);
        put_header(wire, '&', count);
        for (std::size_t i = 0; i < count; ++i) items.push_back(element(wire, depth + 1));
        e.value = std::move(items);
        break;
      }
    }
    return e;
  }

  // One packet: its bytes and its query.
  std::pair<std::string, Query> packet() {
    std::string wire;
    const std::size_t count = below(3) == 0 ? below(3) + 2 : 1;
    put_header(wire, '*', count);
    if (count == 1) return {wire, Single{element(wire, 0)}};
    Pipelined batch;
    for (std::size_t i = 0; i < count; ++i) batch.elements.push_back(element(wire, 0));
    return {wire, std::move(batch)};
  }

 private:
  std::mt19937_64 rng_;
};

TEST(ParseRandomPackets, ParseBackToWhatWasEncoded) {
  PacketMaker maker(0x6B6F7264);
  for (int round = 0; round < 3000; ++round) {
    const auto [wire, query] = maker.packet();
    SCOPED_TRACE(visible(wire));
    const auto result = parse_exact(wire);
    ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error());
    EXPECT_EQ(result->consumed, wire.size());
    ASSERT_TRUE(same(result->query, query));
  }
}

TEST(ParseRandomPackets, EveryProperPrefixIsIncomplete) {
  PacketMaker maker(0x7069656365);
  for (int round = 0; round < 600; ++round) {
    const auto wire = maker.packet().first;
    SCOPED_TRACE(visible(wire));
    for (std::size_t len = 0; len < wire.size(); ++len) {
      const auto result = parse_exact(std::string_view(wire).substr(0, len));
      ASSERT_FALSE(result.has_value()) << "prefix of " << len << " bytes parsed";
      ASSERT_EQ(result.error(), ParseFailure::Incomplete) << "prefix of " << len << " bytes";
    }
  }
}

TEST(ParseRandomPackets, WhatFollowsOnlyDecidesWhetherThePacketStandsAlone) {
  PacketMaker maker(0x6E657874);
  for (int round = 0; round < 2000; ++round) {
    const auto [wire, query] = maker.packet();
    SCOPED_TRACE(visible(wire));
    const auto next = maker.packet().first;
    const auto followed = parse_exact(wire + next.substr(0, maker.below(next.size()) + 1));
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->consumed, wire.size());
    EXPECT_TRUE(same(followed->query, query));

    char stray = static_cast<char>(maker.below(256));
    if (stray == '*') stray = '#';
    const auto spoiled = parse_exact(wire + stray);
    ASSERT_FALSE(spoiled.has_value());
    EXPECT_EQ(spoiled.error(), ParseFailure::BadFraming);
  }
}

// Buffers made of protocol tokens, huge counts and arbitrary bytes.
class NoiseMaker {
 public:
  explicit NoiseMaker(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  std::string bytes(std::size_t tokens) {
    static const std::string_view tokens_list[] = {
        "*", "*1\n", "*2\n", "+", ":", "&", "_", "!", "\n", "0", "1", "3", "\n\n",
        "18446744073709551615", "18446744073709551616", "4294967296", "99999999999",
        "99999999999999999999", "+1\na\n", "&1\n", "_1\n", ":1\n5\n", "\xFF", "\xC3"};
    std::string out;
    for (std::size_t k = 0; k < tokens; ++k) {
      if (below(4) == 0) {
        out += static_cast<char>(below(256));
      } else {
        out += tokens_list[below(std::size(tokens_list))];
      }
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(ParseNoise, AlwaysAResultWithinTheBufferAndFailuresDoNotDependOnLaterBytes) {
  NoiseMaker noise(0x6E6F697365);
  std::size_t successes = 0, definite_failures = 0;
  for (int round = 0; round < 60000; ++round) {
    // Mostly starting like a packet, so the parse gets past the header.
    std::string buffer = round % 4 == 0 ? "" : "*1\n";
    buffer += noise.bytes(1 + noise.below(14));
    SCOPED_TRACE(visible(buffer));
    const auto result = parse_exact(buffer);
    if (result) {
      ++successes;
      ASSERT_LE(result->consumed, buffer.size());
      if (result->consumed < buffer.size()) {
        ASSERT_EQ(buffer[result->consumed], '*');
      }
      const auto alone = parse_exact(std::string_view(buffer).substr(0, result->consumed));
      ASSERT_TRUE(alone.has_value());
      EXPECT_EQ(alone->consumed, result->consumed);
      EXPECT_TRUE(same(alone->query, result->query));
      continue;
    }
    if (result.error() == ParseFailure::Incomplete) continue;
    ++definite_failures;
    for (int extra = 0; extra < 3; ++extra) {
      const auto longer = parse_exact(buffer + noise.bytes(1 + noise.below(6)));
      ASSERT_FALSE(longer.has_value()) << "a refused buffer parsed once more bytes came";
      ASSERT_EQ(longer.error(), result.error());
    }
  }
  // The noise reaches both kinds of outcome, not only the header's first checks.
  EXPECT_GT(successes, 100u);
  EXPECT_GT(definite_failures, 10000u);
}

}  // namespace
}  // namespace kord::protocol
