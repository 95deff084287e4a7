#pragma once
// One decoded item of a response packet. Values own their texts; arrays own their items.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korclient/resp_code.h"

namespace korclient {

struct Element;

using Array = std::vector<Element>;
using FlatArray = std::vector<std::string>;

struct Element {
  // Alternatives in the order Array, String, UnsignedInt, FlatArray, RespCode.
  using Value = std::variant<Array, std::string, std::uint64_t, FlatArray, RespCode>;

  Value value;

  Element(Array items) : value(std::move(items)) {}
  Element(std::string text) : value(std::move(text)) {}
  Element(std::uint64_t number) : value(number) {}
  Element(FlatArray items) : value(std::move(items)) {}
  Element(RespCode code) : value(std::move(code)) {}

  friend bool operator==(const Element& a, const Element& b) { return a.value == b.value; }
};

// The variant's name ("Array", "String", "UnsignedInt", "FlatArray", "RespCode").
std::string_view kind_name(const Element& element);

}  // namespace korclient
