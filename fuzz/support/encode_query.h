#pragma once
// Writes a parsed query back in its wire form, so a fuzz target can check that parsing what it
// wrote gives the same query again. Strings come out of the parser as valid UTF-8, which the
// parser's lossy decoding leaves unchanged, so the round trip is exact.

#include <cstdint>
#include <string>
#include <variant>

#include "protocol/query.h"

namespace korvane::fuzz {

inline void put_size_line(std::string& out, char symbol, std::uint64_t n) {
  out += symbol;
  out += std::to_string(n);
  out += '\n';
}

inline void put_text(std::string& out, const std::string& text) {
  put_size_line(out, '+', text.size());
  out += text;
  out += '\n';
}

inline void put_element(std::string& out, const kord::protocol::Element& element) {
  using namespace kord::protocol;
  if (const auto* array = std::get_if<Array>(&element.value)) {
    put_size_line(out, '&', array->size());
    for (const Element& item : *array) put_element(out, item);
  } else if (const auto* text = std::get_if<std::string>(&element.value)) {
    put_text(out, *text);
  } else if (const auto* number = std::get_if<std::uint64_t>(&element.value)) {
    const std::string digits = std::to_string(*number);
    put_size_line(out, ':', digits.size());
    out += digits;
    out += '\n';
  } else {
    const auto& items = std::get<FlatArray>(element.value);
    put_size_line(out, '_', items.size());
    for (const std::string& item : items) put_text(out, item);
  }
}

inline std::string encode_query(const kord::protocol::Query& query) {
  using namespace kord::protocol;
  std::string out;
  if (const auto* single = std::get_if<Single>(&query)) {
    out = "*1\n";
    put_element(out, single->element);
  } else {
    const auto& elements = std::get<Pipelined>(query).elements;
    put_size_line(out, '*', elements.size());
    for (const Element& element : elements) put_element(out, element);
  }
  return out;
}

}  // namespace korvane::fuzz
