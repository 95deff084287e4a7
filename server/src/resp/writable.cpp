#include "resp/writable.h"

#include <charconv>

#include "resp/output.h"

namespace kord::resp {

void Raw::write(ProtocolConnectionExt& out) const { out.append(bytes); }

void BytesWrapper::write(ProtocolConnectionExt& out) const {
  out.append('+');
  out.append_decimal(data.size());
  out.append('\n');
  out.append(data.view());
  out.append('\n');
}

void SizeInt::write(ProtocolConnectionExt& out) const {
  // The digit count goes first on the wire, so the digits are formatted before anything is
  // written.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const std::string_view text(digits, static_cast<std::size_t>(end - digits));
  out.append(':');
  out.append_decimal(text.size());
  out.append('\n');
  out.append(text);
  out.append('\n');
}

void RespCodeItem::write(ProtocolConnectionExt& out) const { code.write(out); }

}  // namespace kord::resp
