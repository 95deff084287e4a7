#pragma once
// Writable: anything that can encode itself into a connection's output.
//
// Implementations (all write through ProtocolConnectionExt::append, so none can fail):
//   Raw          borrowed bytes written as they are (prepared groups, headers, owned copies)
//   BytesWrapper a String element: '+', byte length, LF, the bytes, LF (keys and values)
//   SizeInt      an UnsignedInt element: ':', digit count, LF, the digits, LF
//   RespCode     "!1\n" digit LF, or for ErrorString '!', text length, LF, text, LF
//   RespCodeItem the same, for a RespCode held elsewhere
// The wrappers borrow what they wrap: the wrapped object must outlive the write call (which is
// all they are for: `out.write_response(BytesWrapper{value})`).

#include <concepts>
#include <cstdint>
#include <string_view>

#include "coredb/data.h"
#include "resp/resp_code.h"

namespace kord::resp {

class ProtocolConnectionExt;

template <typename T>
concept Writable = requires(const T& item, ProtocolConnectionExt& out) { item.write(out); };

struct Raw {
  std::string_view bytes;
  void write(ProtocolConnectionExt& out) const;
};

// Wraps a shared copy of a stored key or value; written without an intermediate copy.
struct BytesWrapper {
  const coredb::Data& data;
  void write(ProtocolConnectionExt& out) const;
};

struct SizeInt {
  std::uint64_t value;
  void write(ProtocolConnectionExt& out) const;
};

struct RespCodeItem {
  const RespCode& code;
  void write(ProtocolConnectionExt& out) const;
};

}  // namespace kord::resp
