#pragma once
// The parsed form of a query packet, as the server's parser produces it.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kord::protocol {

struct Element;

using Array = std::vector<Element>;
using FlatArray = std::vector<std::string>;

// One decoded protocol item. The alternatives keep the declaration order of the wire types:
// Array, String, UnsignedInt, FlatArray. Strings are UTF-8 (ill-formed input already replaced).
struct Element {
  std::variant<Array, std::string, std::uint64_t, FlatArray> value;
};

// The header announced exactly one element.
struct Single {
  Element element;
};

// The header announced more than one element.
struct Pipelined {
  std::vector<Element> elements;
};

using Query = std::variant<Single, Pipelined>;

}  // namespace kord::protocol
