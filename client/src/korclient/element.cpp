/*
 * Names an element's type by using the variant's index to look up a table, whose order must match
 * the alternatives of Element::Value.
 */
#include "korclient/element.h"

namespace korclient {

std::string_view kind_name(const Element& element) {
  static constexpr std::string_view NAMES[] = {"Array", "String", "UnsignedInt", "FlatArray",
                                               "RespCode"};
  return NAMES[element.value.index()];
}

}  // namespace korclient
