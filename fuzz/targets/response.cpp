// The client's response decoder and the shell's printer, on arbitrary bytes from a server the
// client may not trust.
//
// The bytes arrive in a receive buffer as a connection would fill it, in pieces whose size the
// first input byte chooses; every response taken out of it is printed as the shell prints it.
// Properties checked besides the sanitizers':
//   - a decoded packet never claims bytes beyond the buffer, and what follows it starts with '*';
//   - every proper prefix of the packet is incomplete (a reader waits instead of misreading);
//   - a decoder fed the bytes one at a time reaches its first verdict where a fresh decoder
//     first gives one, with the same verdict: the whole packet's, when the bytes hold one;
//   - writing the decoded response back and decoding that gives the same response.

#include "korclient/response.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "korclient/decoder.h"
#include "korclient/receive_buffer.h"
#include "korsh/printer.h"
#include "support/check.h"

namespace {

using korclient::Element;
using korclient::RespCode;

void put_size_line(std::string& out, char symbol, std::uint64_t n) {
  out += symbol;
  out += std::to_string(n);
  out += '\n';
}

void put_body(std::string& out, char symbol, std::string_view text) {
  put_size_line(out, symbol, text.size());
  out += text;
  out += '\n';
}

std::string code_text(const RespCode& code) {
  switch (code.kind()) {
    case RespCode::Kind::Okay:
      return "0";
    case RespCode::Kind::NotFound:
      return "1";
    case RespCode::Kind::OverwriteError:
      return "2";
    case RespCode::Kind::ActionError:
      return "3";
    case RespCode::Kind::PacketError:
      return "4";
    case RespCode::Kind::ServerError:
      return "5";
    case RespCode::Kind::OtherError:
      return "6";
    case RespCode::Kind::Wrongtype:
      return "7";
    case RespCode::Kind::ErrorString:
      break;
  }
  return code.text();
}

void put_element(std::string& out, const Element& element) {
  if (const auto* array = std::get_if<korclient::Array>(&element.value)) {
    put_size_line(out, '&', array->size());
    for (const Element& item : *array) put_element(out, item);
  } else if (const auto* text = std::get_if<std::string>(&element.value)) {
    put_body(out, '+', *text);
  } else if (const auto* number = std::get_if<std::uint64_t>(&element.value)) {
    put_body(out, ':', std::to_string(*number));
  } else if (const auto* items = std::get_if<korclient::FlatArray>(&element.value)) {
    put_size_line(out, '_', items->size());
    for (const std::string& item : *items) put_body(out, '+', item);
  } else {
    put_body(out, '!', code_text(std::get<RespCode>(element.value)));
  }
}

std::string encode(const korclient::RawResponse& response) {
  std::string out;
  if (const auto* single = std::get_if<korclient::Single>(&response)) {
    out = "*1\n";
    put_element(out, single->element);
  } else {
    const auto& elements = std::get<korclient::Pipelined>(response).elements;
    put_size_line(out, '*', elements.size());
    for (const Element& element : elements) put_element(out, element);
  }
  return out;
}

using Result = std::expected<korclient::Decoded, korclient::DecodeError>;

bool incomplete(const Result& r) { return !r && r.error() == korclient::DecodeError::Incomplete; }

bool same(const Result& a, const Result& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->consumed == b->consumed && a->response == b->response;
}

// Packets up to this size are also decoded afresh at every length; beyond it the quadratic
// cost would slow the run more than it finds, and the byte-by-byte decoder covers every length.
constexpr std::size_t FRESH_PREFIXES_UP_TO = 512;

// Feeds the bytes one at a time to one decoder, as a connection reading a byte per read does,
// and returns the length at which it first gave a verdict (0 when it never did).
std::size_t first_verdict(std::string_view bytes, Result& verdict) {
  korclient::ResponseDecoder decoder;
  for (std::size_t n = 1; n <= bytes.size(); ++n) {
    verdict = decoder.decode(bytes.substr(0, n));
    if (!incomplete(verdict)) return n;
  }
  return 0;
}

void check_decoder(std::string_view bytes) {
  auto decoded = korclient::Parser(bytes).parse();
  Result verdict = std::unexpected(korclient::DecodeError::Incomplete);
  const std::size_t at = first_verdict(bytes, verdict);
  if (at > 0) FUZZ_CHECK(same(verdict, korclient::Parser(bytes.substr(0, at)).parse()));
  if (!decoded) return;
  FUZZ_CHECK(decoded->consumed > 0 && decoded->consumed <= bytes.size());
  if (decoded->consumed < bytes.size()) FUZZ_CHECK(bytes[decoded->consumed] == '*');

  FUZZ_CHECK(at == decoded->consumed && same(verdict, decoded));
  if (decoded->consumed <= FRESH_PREFIXES_UP_TO) {
    for (std::size_t n = 0; n < decoded->consumed; ++n) {
      FUZZ_CHECK(incomplete(korclient::Parser(bytes.substr(0, n)).parse()));
    }
  }

  const std::string wire = encode(decoded->response);
  auto again = korclient::Parser(wire).parse();
  FUZZ_CHECK(again.has_value() && again->consumed == wire.size());
  FUZZ_CHECK(again->response == decoded->response);
}

// Feeds the bytes in pieces and prints every response the buffer yields.
void take_and_print(std::string_view bytes, std::size_t piece) {
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  korsh::Printer printer(sink);
  korclient::ReceiveBuffer buffer;
  while (!bytes.empty()) {
    const std::size_t n = std::min(piece, bytes.size());
    std::size_t copied = 0;
    while (copied < n) {
      auto space = buffer.free_space();
      const std::size_t chunk = std::min(space.size(), n - copied);
      std::copy_n(bytes.data() + copied, chunk, space.data());
      buffer.commit(chunk);
      copied += chunk;
    }
    bytes.remove_prefix(n);
    while (buffer.size() > 0) {
      auto response = korclient::take_response(buffer);
      if (!response) break;
      printer.print_response(std::move(*response));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Pieces of data[0] bytes (0: all at once).
  const std::size_t piece = data[0] == 0 ? size : data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_decoder(bytes);
  take_and_print(bytes, piece);
  return 0;
}
