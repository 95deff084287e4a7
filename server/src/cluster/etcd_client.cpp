/*
 * Speaks to etcd over its JSON gateway in HTTP/1.1, with keys and values in base64 and 64-bit
 * numbers as decimal strings. The public operations other than watch build a JSON body, hand it to
 * Impl::call, and pick the fields they need out of the object it returns; call keeps one
 * connection open and moves between endpoints on network errors. watch opens a separate connection
 * and reads newline-separated messages from it. Each network step is asynchronous underneath but
 * runs a private io_context to completion, so calls block. The context, connection and endpoint
 * index are shared without a lock, so one client must not be used by two threads at once.
 */
#include "cluster/etcd_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>

#include "cluster/base64.h"

namespace kord::cluster {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The brackets keep an IPv6 address apart from its port, as in [::1]:2379; the Host header needs
// this form too.
std::string address_text(const config::HostPort& hp) {
  const auto host = hp.host.to_string();
  if (hp.host.family() == config::HostAddr::Family::V6) return fmt::format("[{}]:{}", host, hp.port);
  return fmt::format("{}:{}", host, hp.port);
}

// make_address takes numeric addresses only, so no name lookup happens here that could block
// outside the call's deadline.
tcp::endpoint endpoint_of(const config::HostPort& hp) {
  error_code ignored;
  return {asio::ip::make_address(hp.host.to_string(), ignored), hp.port};
}

// For an answer that arrived but lacks the expected shape. No other endpoint is tried after it,
// unlike after a network error.
EtcdError bad_answer(std::string_view what) {
  return {EtcdError::Kind::BadAnswer, fmt::format("unreadable answer from etcd: {}", what)};
}

// etcd writes 64-bit numbers as JSON strings; small ones may come as numbers. Absent: 0.
std::optional<std::int64_t> int_field(const json::object& obj, std::string_view name) {
  // Since an absent field gives 0, a caller that must tell "absent" from a real value has to
  // refuse 0 itself, as grant does. Nullopt means present but unreadable.
  const auto* v = obj.if_contains(name);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (!v->is_string()) return std::nullopt;
  const auto& s = v->as_string();
  std::int64_t out = 0;
  // from_chars stops at the first character it cannot use: "12x" gives 12 with end at the x, so
  // the end must be checked as well. An empty or overflowing string sets ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// An absent field reads as an empty string because the gateway leaves empty fields out; a field of
// another JSON type is an error.
std::optional<std::string> bytes_field(const json::object& obj, std::string_view name) {
  const auto* v = obj.if_contains(name);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return std::nullopt;
  return base64_decode(v->as_string());
}

// One unreadable field rejects the whole entry. Absent ones do not: the kv of a delete event
// carries no value, which then reads as empty.
std::optional<KeyValue> key_value_of(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& obj = v.as_object();
  auto key = bytes_field(obj, "key");
  auto value = bytes_field(obj, "value");
  auto created = int_field(obj, "create_revision");
  auto modified = int_field(obj, "mod_revision");
  auto lease = int_field(obj, "lease");
  if (!key || !value || !created || !modified || !lease) return std::nullopt;
  return KeyValue{std::move(*key), std::move(*value), *created, *modified, *lease};
}

// A missing header gives nullopt, but a header without a revision gives 0, by the rule of
// int_field.
std::optional<std::int64_t> header_revision(const json::object& obj) {
  const auto* header = obj.if_contains("header");
  if (header == nullptr || !header->is_object()) return std::nullopt;
  return int_field(header->as_object(), "revision");
}

// Also used for lease IDs and TTLs: as strings, 64-bit numbers keep all their digits in JSON.
std::string revision_text(std::int64_t r) { return std::to_string(r); }

}  // namespace

// The connection state behind the client. `stream` holds a value only while a connection is being
// opened or is open, and `buffer` belongs to that connection: close() drops both together.
struct EtcdClient::Impl {
  Impl(std::vector<config::HostPort> eps, std::chrono::milliseconds t)
      : endpoints(std::move(eps)), timeout(t) {}

  std::vector<config::HostPort> endpoints;
  std::chrono::milliseconds timeout;
  // Declared before `stream` so that it is destroyed after it; the stream's socket and timer refer
  // to this context.
  asio::io_context io;
  std::optional<beast::tcp_stream> stream;  // the keep-alive connection, when open
  std::size_t current = 0;                  // the endpoint it is (or was last) open to
  beast::flat_buffer buffer;

  // Runs the private context until the operation started by `start` completes; its handler
  // stores the error. Every operation has an expiry on the stream, so this always returns.
  template <typename Start>
  error_code wait(Start&& start) {
    // A placeholder that the handler overwrites. The handler may refer to this local because run()
    // returns only when no work is left, which is after the handler has run.
    error_code result = asio::error::would_block;
    start([&result](error_code ec, auto&&...) { result = ec; });
    // run() leaves the context stopped once it runs out of work. Without the restart the next
    // run() would return at once and the placeholder would be taken for the result.
    io.restart();
    io.run();
    return result;
  }

  error_code connect(beast::tcp_stream& s, std::size_t index, Clock::time_point deadline) {
    s.expires_at(deadline);
    return wait([&](auto handler) { s.async_connect(endpoint_of(endpoints[index]), handler); });
  }

  // Does nothing when no connection is open, so it can be called on any path. The shutdown error
  // is ignored because the peer may already be gone.
  void close() {
    if (!stream) return;
    error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->close();
    stream.reset();
    // Bytes left over from the old connection would otherwise be parsed as the start of the next
    // one's response.
    buffer.clear();
  }

  static http::request<http::string_body> request(const config::HostPort& to, std::string_view path,
                                                  std::string body) {
    // 11 is Beast's notation for HTTP/1.1.
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, address_text(to));
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    req.prepare_payload();
    return req;
  }

  // One exchange on the open connection; a network error is returned as such.
  error_code exchange(std::string_view path, const std::string& body, Clock::time_point deadline,
                      http::response<http::string_body>& res) {
    auto req = request(endpoints[current], path, body);
    // The same absolute deadline covers the write and the read. `req` can be a local because
    // wait() does not return before the write has finished.
    stream->expires_at(deadline);
    if (auto ec = wait([&](auto h) { http::async_write(*stream, req, h); })) return ec;
    return wait([&](auto h) { http::async_read(*stream, buffer, res, h); });
  }

  // Sends one POST and returns the parsed object. Only network errors lead to another try; an HTTP
  // answer ends the loop whatever its status, and answer_of turns it into a result or an error.
  EtcdResult<json::object> call(std::string_view path, const json::object& body) {
    const auto text = json::serialize(body);
    // One deadline for all tries together: a slow endpoint uses up the time of those after it, but
    // the call as a whole stays within `timeout`.
    const auto deadline = Clock::now() + timeout;
    std::string failures;
    // A reused connection may have been closed by etcd meanwhile: that endpoint gets one more
    // try on a fresh connection before the next is tried.
    std::size_t tries = endpoints.size() + (stream ? 1 : 0);
    for (; tries > 0 && Clock::now() < deadline; --tries) {
      // Noted before a new connection is opened below, since afterwards `stream` is set in both
      // cases.
      const bool reused = stream.has_value();
      if (!stream) {
        stream.emplace(io);
        if (auto ec = connect(*stream, current, deadline)) {
          failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ",
                                  address_text(endpoints[current]), ec.message());
          close();
          // `current` outlives the call, so the next one starts at the endpoint reached last
          // instead of going through the dead ones again.
          current = (current + 1) % endpoints.size();
          continue;
        }
      }
      http::response<http::string_body> res;
      if (auto ec = exchange(path, text, deadline, res)) {
        failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ",
                                address_text(endpoints[current]), ec.message());
        close();
        // With endpoints A and B and an open connection to A there are three tries: the old
        // connection fails and `current` stays at A, a fresh one to A fails and moves it to B,
        // then B is tried.
        if (!reused) current = (current + 1) % endpoints.size();
        continue;
      }
      // The server will close this connection, so it is dropped now and the next call starts on a
      // fresh one. `res` owns its body and is still readable.
      if (!res.keep_alive()) close();
      return answer_of(res);
    }
    // Reached without a recorded failure when the loop never ran, for instance because the timeout
    // is zero.
    if (failures.empty()) failures = "timed out";
    return std::unexpected(EtcdError{EtcdError::Kind::Unreachable,
                                     fmt::format("etcd unreachable at {}: {}", path, failures)});
  }

  EtcdResult<json::object> answer_of(const http::response<http::string_body>& res) {
    error_code ec;
    // Parsed before the status is checked, because error answers are JSON as well and their
    // "message" is the better text. Without one, the first 200 bytes of the body are used.
    auto parsed = json::parse(res.body(), ec);
    if (res.result() != http::status::ok) {
      std::string message = res.body().substr(0, 200);
      if (!ec && parsed.is_object()) {
        if (const auto* m = parsed.as_object().if_contains("message"); m && m->is_string()) {
          message = std::string(m->as_string());
        }
      }
      return std::unexpected(EtcdError{
          EtcdError::Kind::Status,
          fmt::format("etcd answered {}: {}", static_cast<unsigned>(res.result_int()), message)});
    }
    if (ec || !parsed.is_object()) return std::unexpected(bad_answer("not a JSON object"));
    return std::move(parsed.as_object());
  }
};

EtcdClient::EtcdClient(std::vector<config::HostPort> endpoints, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(std::move(endpoints), timeout)) {}

EtcdClient::~EtcdClient() { impl_->close(); }

EtcdResult<RangeResult> EtcdClient::range(const std::string& key, bool prefix) {
  json::object body{{"key", base64_encode(key)}};
  if (prefix) {
    // Every key that starts with `key`: up to (not including) the key with its last byte bumped.
    std::string end = key;
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
    if (end.empty()) {
      // A key made only of 0xff bytes has no bumped successor. etcd takes a range_end of one zero
      // byte as "every key from `key` on", which covers the same keys.
      end = std::string(1, '\0');
    } else {
      // "nodes/" ends at "nodes0", as '/' is 0x2f and '0' is 0x30. For "a\xff" the trailing byte
      // was removed above, so the end is "b".
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    }
    body["range_end"] = base64_encode(end);
  }
  auto answer = impl_->call("/v3/kv/range", body);
  if (!answer) return std::unexpected(answer.error());
  RangeResult out;
  auto revision = header_revision(*answer);
  if (!revision) return std::unexpected(bad_answer("range without a header revision"));
  out.revision = *revision;
  // etcd leaves kvs out when no key matches: the result is then an empty list with a valid
  // revision, not an error.
  if (const auto* kvs = answer->if_contains("kvs")) {
    if (!kvs->is_array()) return std::unexpected(bad_answer("kvs is not an array"));
    for (const auto& item : kvs->as_array()) {
      auto kv = key_value_of(item);
      if (!kv) return std::unexpected(bad_answer("a key-value that cannot be read"));
      out.kvs.push_back(std::move(*kv));
    }
  }
  return out;
}

EtcdResult<std::int64_t> EtcdClient::put(const std::string& key, const std::string& value,
                                         std::int64_t lease) {
  json::object body{{"key", base64_encode(key)}, {"value", base64_encode(value)}};
  // Lease 0 stands for no lease, and the field is left out; otherwise the key is deleted when its
  // lease expires or is revoked.
  if (lease != 0) body["lease"] = revision_text(lease);
  auto answer = impl_->call("/v3/kv/put", body);
  if (!answer) return std::unexpected(answer.error());
  auto revision = header_revision(*answer);
  if (!revision) return std::unexpected(bad_answer("put without a header revision"));
  return *revision;
}

EtcdResult<TxnResult> EtcdClient::txn(const std::vector<Compare>& compares,
                                      const std::vector<Put>& puts) {
  // All compares must hold for the puts to be applied, and then they are applied together. No
  // failure branch is sent, so a failed compare writes nothing and comes back as a TxnResult that
  // did not succeed, not as an error.
  json::array compare;
  for (const auto& c : compares) {
    json::object item{{"key", base64_encode(c.key)}, {"result", "EQUAL"}};
    switch (c.target) {
      case Compare::Target::CreateRevision:
        item["target"] = "CREATE";
        // Revision 0 here means the key does not exist, which makes the put a
        // create-only-if-absent.
        item["create_revision"] = revision_text(c.revision);
        break;
      case Compare::Target::ModRevision:
        item["target"] = "MOD";
        // Holds only if the key was not written since the read that returned this mod_revision.
        item["mod_revision"] = revision_text(c.revision);
        break;
      case Compare::Target::Value:
        item["target"] = "VALUE";
        item["value"] = base64_encode(c.value);
        break;
    }
    compare.push_back(std::move(item));
  }
  json::array success;
  for (const auto& p : puts) {
    json::object put{{"key", base64_encode(p.key)}, {"value", base64_encode(p.value)}};
    if (p.lease != 0) put["lease"] = revision_text(p.lease);
    success.push_back(json::object{{"request_put", std::move(put)}});
  }
  auto answer = impl_->call("/v3/kv/txn", json::object{{"compare", std::move(compare)},
                                                       {"success", std::move(success)}});
  if (!answer) return std::unexpected(answer.error());
  auto revision = header_revision(*answer);
  if (!revision) return std::unexpected(bad_answer("txn without a header revision"));
  const auto* succeeded = answer->if_contains("succeeded");
  if (succeeded != nullptr && !succeeded->is_bool()) {
    return std::unexpected(bad_answer("txn's succeeded is not a boolean"));
  }
  // A false field is left out of the answer.
  return TxnResult{succeeded != nullptr && succeeded->as_bool(), *revision};
}

EtcdResult<std::int64_t> EtcdClient::grant(std::int64_t ttl_seconds) {
  auto answer = impl_->call("/v3/lease/grant", json::object{{"TTL", revision_text(ttl_seconds)}});
  if (!answer) return std::unexpected(answer.error());
  auto id = int_field(*answer, "ID");
  // int_field reads a missing ID as 0, and 0 means "no lease" in put and txn, so it must not be
  // passed on as a lease.
  if (!id || *id == 0) return std::unexpected(bad_answer("grant without a lease ID"));
  return *id;
}

EtcdResult<std::int64_t> EtcdClient::keepalive(std::int64_t lease) {
  auto answer = impl_->call("/v3/lease/keepalive", json::object{{"ID", revision_text(lease)}});
  if (!answer) return std::unexpected(answer.error());
  // The gateway treats keepalive as a stream and wraps each message in "result", so the TTL sits
  // one level deeper than in the other answers.
  const auto* result = answer->if_contains("result");
  if (result == nullptr || !result->is_object()) {
    return std::unexpected(bad_answer("keepalive without a result"));
  }
  auto ttl = int_field(result->as_object(), "TTL");
  if (!ttl) return std::unexpected(bad_answer("keepalive's TTL is not a number"));
  // An expired or unknown lease is renewed with no TTL at all.
  if (*ttl <= 0) {
    // A kind of its own lets callers tell a lease that is gone, which no retry brings back, from
    // an etcd that could not be reached.
    return std::unexpected(
        EtcdError{EtcdError::Kind::LeaseExpired, fmt::format("lease {:x} has expired", lease)});
  }
  return *ttl;
}

EtcdResult<void> EtcdClient::revoke(std::int64_t lease) {
  auto answer = impl_->call("/v3/lease/revoke", json::object{{"ID", revision_text(lease)}});
  // A lease that no longer exists counts as revoked. It is recognised by the message text that
  // answer_of takes from etcd's answer, so a change to that text there affects this test.
  if (!answer && answer.error().kind == EtcdError::Kind::Status &&
      answer.error().message.find("not found") != std::string::npos) {
    return {};
  }
  if (!answer) return std::unexpected(answer.error());
  return {};
}

namespace {

// One message of the watch stream: its events (none for the "created" message).
EtcdResult<std::optional<WatchEvent>> first_event(const json::value& message) {
  if (!message.is_object()) return std::unexpected(bad_answer("watch message is not an object"));
  const auto* result = message.as_object().if_contains("result");
  if (result == nullptr || !result->is_object()) {
    if (message.as_object().contains("error")) {
      return std::unexpected(EtcdError{EtcdError::Kind::Status,
                                       "etcd ended the watch: " + json::serialize(message)});
    }
    return std::unexpected(bad_answer("watch message without a result"));
  }
  const auto& obj = result->as_object();
  // A cancelled watch delivers nothing more, for instance when its start revision was compacted
  // away; as an error it keeps the caller from waiting on it.
  if (const auto* canceled = obj.if_contains("canceled"); canceled && canceled->is_bool() &&
                                                          canceled->as_bool()) {
    return std::unexpected(EtcdError{EtcdError::Kind::Status,
                                     "etcd cancelled the watch: " + json::serialize(obj)});
  }
  const auto* events = obj.if_contains("events");
  if (events == nullptr) return std::nullopt;
  if (!events->is_array()) return std::unexpected(bad_answer("watch events is not an array"));
  // Returns at its first element, so a message with several events yields one.
  for (const auto& e : events->as_array()) {
    if (!e.is_object()) return std::unexpected(bad_answer("a watch event is not an object"));
    const auto* kv_json = e.as_object().if_contains("kv");
    if (kv_json == nullptr) return std::unexpected(bad_answer("a watch event without kv"));
    auto kv = key_value_of(*kv_json);
    if (!kv) return std::unexpected(bad_answer("a watch event's kv cannot be read"));
    const auto* type = e.as_object().if_contains("type");
    // The gateway omits a field at its default value, and PUT is the default type, so an event
    // without a type is a put.
    const bool deleted = type && type->is_string() && type->as_string() == "DELETE";
    return WatchEvent{deleted ? WatchEvent::Type::Delete : WatchEvent::Type::Put, std::move(*kv)};
  }
  return std::nullopt;
}

}  // namespace

EtcdResult<std::optional<WatchEvent>> EtcdClient::watch(const std::string& key,
                                                        std::int64_t start_revision,
                                                        std::chrono::milliseconds wait,
                                                        const std::string& range_end) {
  auto& im = *impl_;
  // The start revision is inclusive, and events since then are delivered even if they precede this
  // call. Starting one above the revision of a range leaves no gap after that read.
  json::object create{{"key", base64_encode(key)},
                      {"start_revision", revision_text(start_revision)}};
  if (!range_end.empty()) create["range_end"] = base64_encode(range_end);
  const auto body = json::serialize(json::object{{"create_request", std::move(create)}});
  // The watch is a stream that stays open: it gets a connection of its own, which is closed
  // when the call ends (an event came, or the time is up).
  const auto connect_deadline = Clock::now() + im.timeout;
  const auto deadline = Clock::now() + std::max(wait, im.timeout);
  std::string failures;
  for (std::size_t tried = 0; tried < im.endpoints.size(); ++tried) {
    // Begins at the endpoint the other calls use, but does not move `current` when one fails.
    const std::size_t index = (im.current + tried) % im.endpoints.size();
    // A local, so each return and each `continue` closes the connection.
    beast::tcp_stream s(im.io);
    auto ec = im.connect(s, index, connect_deadline);
    auto req = Impl::request(im.endpoints[index], "/v3/watch", body);
    if (!ec) ec = im.wait([&](auto h) { http::async_write(s, req, h); });
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // The body holds the whole stream, so the parser's default limit would end a long watch. The
    // size of a single unfinished message is checked in the loop instead.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!ec) {
      s.expires_at(connect_deadline);
      ec = im.wait([&](auto h) { http::async_read_header(s, buf, parser, h); });
    }
    // This endpoint did answer, so its refusal is returned at once and the remaining endpoints are
    // not tried.
    if (!ec && parser.get().result() != http::status::ok) {
      return std::unexpected(EtcdError{EtcdError::Kind::Status,
                                       fmt::format("etcd answered the watch with {}",
                                                   parser.get().result_int())});
    }
    if (ec) {
      failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ",
                              address_text(im.endpoints[index]), ec.message());
      continue;
    }
    // Messages come one per line; read until one carries an event or the time is up.
    s.expires_at(Clock::now() + wait);
    // Offset of the first byte not yet handled. After "{}\n{" it is 3, and the unfinished "{"
    // waits there until a later read brings its newline.
    std::size_t scanned = 0;
    for (;;) {
      auto& text = parser.get().body();
      for (auto nl = text.find('\n', scanned); nl != std::string::npos;
           nl = text.find('\n', scanned)) {
        const auto line = std::string_view(text).substr(scanned, nl - scanned);
        scanned = nl + 1;
        if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
        error_code jec;
        auto message = json::parse(line, jec);
        if (jec) return std::unexpected(bad_answer("a watch line that is not JSON"));
        auto event = first_event(message);
        // Errors and real events end the call; a message without events, such as the "created"
        // one, lets the loop go on.
        if (!event || *event) return event;
      }
      // Keep what a message needs, no more: a stream that never sends a newline is cut off.
      if (text.size() - scanned > (1u << 20)) {
        return std::unexpected(bad_answer("a watch message over 1 MiB"));
      }
      // Returns as soon as some bytes have arrived; a read of the full body would wait for an end
      // that an open watch does not reach.
      ec = im.wait([&](auto h) { http::async_read_some(s, buf, parser, h); });
      if (ec == beast::error::timeout) return std::nullopt;
      if (ec) return std::unexpected(EtcdError{EtcdError::Kind::Unreachable,
                                               "the watch ended: " + ec.message()});
      if (Clock::now() >= deadline) return std::nullopt;
    }
  }
  return std::unexpected(EtcdError{EtcdError::Kind::Unreachable,
                                   fmt::format("etcd unreachable at /v3/watch: {}", failures)});
}

}  // namespace kord::cluster
