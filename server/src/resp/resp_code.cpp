#include "resp/resp_code.h"

#include <cstdio>
#include <cstdlib>

#include "resp/output.h"

namespace kord::resp {

// The wire digit follows the meaning, not the declaration order: ErrorString sits between
// ServerError and OtherError but has no digit, so OtherError is 6 and Wrongtype 7.
char RespCode::digit() const {
  switch (kind_) {
    case Kind::Okay: return '0';
    case Kind::NotFound: return '1';
    case Kind::OverwriteError: return '2';
    case Kind::ActionError: return '3';
    case Kind::PacketError: return '4';
    case Kind::ServerError: return '5';
    case Kind::OtherError: return '6';
    case Kind::Wrongtype: return '7';
    case Kind::ErrorString: break;
  }
  // A broken precondition is a bug in the caller; writing a made-up digit would put a wrong
  // answer on the wire, so the call is refused.
  std::fputs("RespCode::digit called on an ErrorString, which has no code digit\n", stderr);
  std::abort();
}

void RespCode::write(ProtocolConnectionExt& out) const {
  if (kind_ == Kind::ErrorString) {
    out.append('!');
    out.append_decimal(text_.size());
    out.append('\n');
    out.append(text_);
  } else {
    out.append("!1\n");
    out.append(digit());
  }
  out.append('\n');
}

}  // namespace kord::resp
