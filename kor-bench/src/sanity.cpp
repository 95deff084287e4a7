/*
 * Opens one blocking connection and sends HEYA, SET, GET and DEL over it in turn, comparing each
 * answer with the exact element expected. The order matters: GET and DEL work on the key that SET
 * has just stored. The first I/O error or wrong answer ends the test with its text, and the later
 * steps are not sent.
 */
#include "sanity.h"

#include <initializer_list>
#include <string_view>

#include "korclient/blocking_connection.h"
#include "workpool/rng.h"
#include "workpool/utils.h"

namespace korbench {

namespace {

constexpr std::size_t SANITY_SIZE = 65536;

using korclient::Element;
using korclient::RespCode;
using korclient::Response;

// Runs one query; a refused argument cannot happen (none is empty), an I/O error gives its text.
std::expected<Response, std::string> run(korclient::blocking::Connection& conn,
                                         std::initializer_list<std::string_view> args) {
  korclient::Query query;
  for (std::string_view arg : args) (void)query._push_arg(arg);
  auto response = conn.run_simple_query(query);
  if (!response) return std::unexpected(response.error().message());
  return std::move(*response);
}

// The kind is tested first, so element() is called only on an answer that holds a single item.
bool is_item(const Response& response, const Element& want) {
  return response.kind() == Response::Kind::Item && response.element() == want;
}

}  // namespace

std::expected<void, std::string> run_sanity_test(const std::string& host, std::uint16_t port) {
  auto conn = korclient::blocking::Connection::connect(host, port);
  if (!conn) return std::unexpected(conn.error().message());

  auto heya = run(*conn, {"heya"});
  if (!heya) return std::unexpected(heya.error());
  if (!is_item(*heya, Element(std::string("HEY!")))) return std::unexpected("HEYA test failed");

  workpool::ThreadRng& rng = workpool::thread_rng();
  // A random key of this length practically cannot match one already stored, which matters because
  // the server refuses a SET for an existing key.
  std::string key = workpool::ran_string(SANITY_SIZE, rng);
  std::string value = workpool::ran_string(SANITY_SIZE, rng);

  auto set = run(*conn, {"set", key, value});
  if (!set) return std::unexpected(set.error());
  if (!is_item(*set, Element(RespCode(RespCode::Kind::Okay)))) {
    return std::unexpected("SET test failed");
  }

  auto get = run(*conn, {"get", key});
  if (!get) return std::unexpected(get.error());
  if (!is_item(*get, Element(value))) return std::unexpected("GET test failed");

  auto del = run(*conn, {"del", key});
  if (!del) return std::unexpected(del.error());
  if (!is_item(*del, Element(std::uint64_t{1}))) return std::unexpected("DEL test failed");
  return {};
}

}  // namespace korbench
