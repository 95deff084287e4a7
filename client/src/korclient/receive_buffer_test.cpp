// The receive buffer as the connections use it: bytes committed in pieces, responses taken out.
//
// The large answers below arrive one byte per read. A decoder that went back to the packet's
// first byte after every read would need hours for them; the test's CTest timeout stands for
// that, no timing is asserted here.
#include "korclient/receive_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korclient {
namespace {

using namespace std::string_literals;

// An answer's bytes and the element they must decode to, built side by side.
struct Answer {
  std::string wire = "*1\n";
  std::optional<Element> element;
};

void put_line(std::string& out, char symbol, std::size_t n) {
  out += symbol;
  out += std::to_string(n);
  out += '\n';
}

void put_string(std::string& out, std::string_view text) {
  put_line(out, '+', text.size());
  out += text;
  out += '\n';
}

// Commits the bytes one at a time, taking a response after each. Only the last byte may
// complete the answer.
std::optional<Response> take_byte_by_byte(ReceiveBuffer& buffer, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    buffer.free_space()[0] = bytes[i];
    buffer.commit(1);
    auto response = take_response(buffer);
    if (response) {
      EXPECT_EQ(i + 1, bytes.size()) << "answered after " << i + 1 << " bytes";
      return response;
    }
  }
  return std::nullopt;
}

void commit(ReceiveBuffer& buffer, std::string_view bytes) {
  while (!bytes.empty()) {
    auto space = buffer.free_space();
    const std::size_t n = std::min(space.size(), bytes.size());
    bytes.copy(space.data(), n);
    buffer.commit(n);
    bytes.remove_prefix(n);
  }
}

void expect_item(const std::optional<Response>& response, const Element& expected) {
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->kind(), Response::Kind::Item) << kind_name(response->kind());
  EXPECT_TRUE(response->element() == expected);
}

// An MGET answer of 16 MiB: values of many sizes, some keys missing.
Answer large_mget_answer() {
  constexpr std::size_t TOTAL = 16u << 20;
  Answer answer;
  std::string body;
  Array items;
  for (std::size_t i = 0; body.size() < TOTAL; ++i) {
    if (i % 5 == 4) {
      body += "!1\n1\n";
      items.emplace_back(RespCode(RespCode::Kind::NotFound));
      continue;
    }
    std::string value(1 + (i * 7919) % 20000, static_cast<char>('a' + i % 26));
    put_string(body, value);
    items.emplace_back(std::move(value));
  }
  put_line(answer.wire, '&', items.size());
  answer.wire += body;
  answer.element.emplace(std::move(items));
  return answer;
}

// An answer of a quarter of a million small elements, some of them nested arrays.
Answer many_elements_answer() {
  constexpr std::size_t COUNT = 250'000;
  Answer answer;
  put_line(answer.wire, '&', COUNT);
  Array items;
  for (std::size_t i = 0; i < COUNT; ++i) {
    std::string text = "v";
    text += std::to_string(i);
    switch (i % 3) {
      case 0:
        put_string(answer.wire, text);
        items.emplace_back(text);
        break;
      case 1:
        answer.wire += "!1\n1\n";
        items.emplace_back(RespCode(RespCode::Kind::NotFound));
        break;
      default:
        put_line(answer.wire, '&', 1);
        put_line(answer.wire, '_', 1);
        put_string(answer.wire, text);
        items.emplace_back(Array{Element(FlatArray{text})});
        break;
    }
  }
  answer.element.emplace(std::move(items));
  return answer;
}

TEST(ReceiveBuffer, LargeAnswerArrivingOneByteAtATimeDecodes) {
  const Answer answer = large_mget_answer();
  ReceiveBuffer buffer;
  expect_item(take_byte_by_byte(buffer, answer.wire), *answer.element);
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(ReceiveBuffer, AnswerOfManyElementsArrivingOneByteAtATimeDecodes) {
  const Answer answer = many_elements_answer();
  ReceiveBuffer buffer;
  expect_item(take_byte_by_byte(buffer, answer.wire), *answer.element);
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(ReceiveBuffer, ZeroPaddedCountCutBeforeItsLineEndWaitsForTheRest) {
  ReceiveBuffer buffer;
  commit(buffer, "*00");
  EXPECT_FALSE(take_response(buffer).has_value());
  EXPECT_EQ(buffer.size(), 3u);
  commit(buffer, "1\n+1\na\n");
  expect_item(take_response(buffer), Element("a"s));
}

// The decoder's place belongs to the packet at the front: it starts over after a packet is
// taken out and after the buffer is emptied for a bad one.
TEST(ReceiveBuffer, DecoderStartsOverAtEachNewFront) {
  ReceiveBuffer buffer;
  commit(buffer, "*1\n+2\nab\n*1\n&2\n+1\nc");
  expect_item(take_response(buffer), Element("ab"s));
  EXPECT_FALSE(take_response(buffer).has_value());
  commit(buffer, "\n:1\n5\n*1\n?");
  expect_item(take_response(buffer), Element(Array{Element("c"s), Element(std::uint64_t{5})}));
  auto bad = take_response(buffer);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->kind(), Response::Kind::UnsupportedDataType);
  EXPECT_EQ(buffer.size(), 0u);
  commit(buffer, "*1\n!1\n0");
  EXPECT_FALSE(take_response(buffer).has_value());
  commit(buffer, "\n");
  expect_item(take_response(buffer), Element(RespCode(RespCode::Kind::Okay)));
}

}  // namespace
}  // namespace korclient
