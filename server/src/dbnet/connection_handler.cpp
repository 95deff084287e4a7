#include "dbnet/connection_handler.h"

#include <algorithm>
#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "dbnet/net_stats.h"
#include "dbnet/traffic.h"
#include "memory/gauge.h"
#include "protocol/parser.h"
#include "queryengine/query_counts.h"
#include "replication/sync_tracker.h"
#include "resp/responses.h"
#include "writelog/writelog.h"

namespace kord::dbnet::connection {
namespace {

// Streams whose read, cancelled, has read nothing: a read can then wait beside answers held
// for the write log and be woken by their sync. A TLS stream's read may stop in the middle of a
// record, so a TLS connection waits for the sync before it reads on.
template <typename Stream>
constexpr bool READS_WHILE_HOLDING = true;
template <>
constexpr bool READS_WHILE_HOLDING<asio::ssl::stream<asio::ip::tcp::socket>> = false;

// The settler of each cause a held answer may wait for (see resp/output.h); null when the
// server has none (then nothing is held for it).
coredb::Settler* settler_of(const coredb::CoreDB& db, resp::HoldCause cause) {
  switch (cause) {
    case resp::HoldCause::Log: return db.writelog();
    case resp::HoldCause::Replicas: return db.sync_tracker();
  }
  return nullptr;
}

constexpr std::array<resp::HoldCause, resp::HOLD_CAUSES> CAUSES = {resp::HoldCause::Log,
                                                                   resp::HoldCause::Replicas};

// What the first held answer waits for: nothing (settled) or the cause it waits for first.
struct FirstHeld {
  bool pending = false;
  resp::HoldCause cause{};
  // Settled: the answer that takes its place, empty to let it go as written.
  std::string_view replacement;
  bool replicas_confirmed = false;  // it waited for replicas, and they confirmed it
};

// True when the first held answer must not go out as a success because this server stopped
// acting as the primary: it has now, or it did after that answer's write took effect (its
// answer waited for replicas, which the new primary may never have had), or its lease may have
// run out (cluster mode: another server may be the primary by now).
bool held_past_step_down(const coredb::CoreDB& db, const resp::ProtocolConnectionExt& out) {
  if (!db.role_changes()) return false;
  if (db.lease_lapsed()) return true;
  // A pause for a planned switch is no step-down: the target confirms what was held.
  if (const auto role = db.write_role();
      role != coredb::WriteRole::Primary && role != coredb::WriteRole::Paused) {
    return true;
  }
  return out.first_held_position(resp::HoldCause::Replicas) != 0 &&
         out.first_held_since().time_since_epoch().count() <= db.writes_closed_at();
}

FirstHeld look_at_first_held(const coredb::CoreDB& db, const resp::ProtocolConnectionExt& out) {
  FirstHeld first;
  const bool stepped_down = held_past_step_down(db, out);
  for (const auto cause : CAUSES) {
    const std::uint64_t position = out.first_held_position(cause);
    if (position == 0) continue;
    // Replicas that confirm it now cannot make it a success: no need to wait for them.
    if (stepped_down && cause == resp::HoldCause::Replicas) continue;
    switch (settler_of(db, cause)->outcome(position, out.first_held_since())) {
      case coredb::Outcome::Pending:
        return FirstHeld{true, cause, {}, false};
      case coredb::Outcome::Done:
        if (cause == resp::HoldCause::Replicas) first.replicas_confirmed = true;
        break;
      case coredb::Outcome::Failed:
        // A failed log sync took the write back: that answer wins over a replicas' timeout.
        if (first.replacement.empty()) {
          first.replacement = cause == resp::HoldCause::Log
                                  ? resp::responses::groups::SERVER_ERR
                                  : resp::responses::groups::SYNC_TIMEOUT;
        }
        break;
    }
  }
  if (stepped_down && first.replacement.empty()) {
    // Not err-not-primary: that answer says the write changed nothing, and this one took
    // effect here (a held answer is always a write's). Like a replicas' timeout it may or may
    // not survive: the new primary may have it, or this server's copy may be discarded.
    first.replacement = resp::responses::groups::SYNC_TIMEOUT;
    first.replicas_confirmed = false;
  }
  return first;
}

// Lets the first held answer go, settled as `first` says; a held answer is counted only now,
// with the answer the client gets.
void release_first_held(resp::ProtocolConnectionExt& out, const FirstHeld& first) {
  if (first.replicas_confirmed) {
    replication::SyncTracker::observe_wait(coredb::Settler::Clock::now() -
                                           out.first_held_since());
  }
  const bool well = first.replacement.empty();
  const std::string_view sent = well ? out.first_held_answer() : first.replacement;
  queryengine::count_answer(queryengine::answer_slot(sent));
  out.release_first_held(well, first.replacement);
}

// What a connection closed at the memory limit reports: its own end, and the log line.
std::unexpected<std::string> closed_for_memory(spdlog::logger& log, const char* what) {
  log.warn(
      "Closing a connection: its {} would take the server past its memory limit ({} bytes "
      "used of {})",
      what, memory::used(), memory::limit());
  return std::unexpected(std::string("memory limit reached"));
}

}  // namespace

template <typename Stream>
ConnectionHandler<Stream>::ConnectionHandler(coredb::CoreDB db_handle, Stream stream,
                                             std::shared_ptr<ConnectionLimit> connection_limit,
                                             Terminator terminator, SignalSender completion_sender,
                                             asio::any_io_executor blocking)
    : completion_sender_(std::move(completion_sender)),
      connection_limit_(std::move(connection_limit)),
      idle_(std::move(terminator)),
      blocking_(std::move(blocking)),
      connection_(std::move(stream)),
      db_handle_(std::move(db_handle)) {
  net_stats().accepted.fetch_add(1, std::memory_order_relaxed);
}

template <typename Stream>
ConnectionHandler<Stream>::~ConnectionHandler() {
  connection_limit_->release();
  net_stats().ended.fetch_add(1, std::memory_order_relaxed);
}

template <typename Stream>
void ConnectionHandler<Stream>::prepare_move() {
  idle_.restart_watch();
  moving_to_.reset();
}

template <typename Stream>
asio::awaitable<RunResult> ConnectionHandler<Stream>::run() {
  log().debug("ConnectionHandler initialized to handle a remote client");
  co_await start_watch();
  auto& out = connection_.output();
  std::uint32_t answered = 0;
  for (;;) {
    if (shutdown_seen()) co_return co_await finish_held();
    for (auto step = answer_buffered_packet(); step != Step::NeedBytes;
         step = answer_buffered_packet()) {
      ++answered;
      if (step == Step::Deferred) co_await finish_deferred();
      if (out.over_memory()) co_return closed_for_memory(log(), "answers");
      if (out.pending().size() >= WRITE_OUT_THRESHOLD) {
        if (auto ec = co_await write_out_bounded()) co_return std::unexpected(ec.message());
      }
    }
    release_settled();
    // A held answer replaced by a longer one may also have needed room.
    if (out.over_memory()) co_return closed_for_memory(log(), "answers");
    if (!out.sendable().empty()) {
      // write_out without its coroutine frame when the answer leaves at once.
      auto done = connection_.try_write_now();
      const auto ec = done ? *done : co_await connection_.write_rest();
      if (ec) co_return std::unexpected(ec.message());
    }
    if (out.holding()) {
      if constexpr (READS_WHILE_HOLDING<Stream>) {
        // The held answers wait to be settled while the next packets are read and answered
        // behind them; their settling wakes the read.
        // Settled meanwhile (a settler that gives up after a time may be): released first.
        if (!arm_settle_wake(co_await asio::this_coro::executor)) continue;
      } else {
        co_await settle_first_held();
        continue;
      }
    } else {
      if (shutdown_seen()) co_return RunResult{};
      moving_to_ = seat_.boundary(answered);
      answered = 0;
      if (moving_to_) co_return RunResult{};
    }
    // Filling the buffer, written out here so that it costs no coroutine frame of its own.
    auto room = connection_.buffer().prepare();
    if (room.empty()) co_return closed_for_memory(log(), "request");
    idle_.set_waiting(true);
    auto [ec, n] = co_await idle_wait(
        [&](auto token) { return connection_.async_read_some(room, std::move(token)); });
    idle_.set_waiting(false);
    auto filled = settle_read(ec, n);
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    if (*filled == Fill::Ended) co_return co_await finish_held();
  }
}

template <typename Stream>
typename ConnectionHandler<Stream>::Step ConnectionHandler<Stream>::answer_buffered_packet() {
  auto& buffer = connection_.buffer();
  if (buffer.empty()) return Step::NeedBytes;
  auto parsed = protocol::parse(buffer.readable());
  auto& out = connection_.output();
  if (parsed) {
    buffer.consume(parsed->consumed);
    pending_ = queryengine::execute_query(db_handle_, std::move(parsed->query), out);
    return pending_ ? Step::Deferred : Step::Answered;
  }
  switch (parsed.error()) {
    case protocol::ParseFailure::Incomplete:
      return Step::NeedBytes;
    case protocol::ParseFailure::BadNumber:
      out.append(resp::responses::full_responses::R_WRONGTYPE_ERR);
      queryengine::count_unparsed(resp::responses::groups::WRONGTYPE_ERR);
      break;
    case protocol::ParseFailure::BadFraming:
    case protocol::ParseFailure::EmptyPacket:
    case protocol::ParseFailure::UnknownType:
      log().debug("Failed to read query!");
      out.append(resp::responses::full_responses::R_PACKET_ERR);
      queryengine::count_unparsed(resp::responses::groups::PACKET_ERR);
      break;
  }
  out.flush_output();
  // Where the bad packet ends is unknown, so nothing after it can be trusted either.
  buffer.clear();
  return Step::Answered;
}

template <typename Stream>
asio::awaitable<void> ConnectionHandler<Stream>::finish_deferred() {
  while (pending_) {
    // The disk work runs on the blocking pool; this task resumes on its own worker after it.
    co_await asio::co_spawn(
        blocking_,
        [pending = &*pending_]() -> asio::awaitable<void> {
          pending->run_blocking();
          co_return;
        },
        asio::use_awaitable);
    pending_ = pending_->finish(db_handle_, connection_.output());
  }
}

template <typename Stream>
void ConnectionHandler<Stream>::release_settled() {
  auto& out = connection_.output();
  while (out.holding()) {
    const FirstHeld first = look_at_first_held(db_handle_, out);
    if (first.pending) return;
    release_first_held(out, first);
  }
}

template <typename Stream>
asio::awaitable<void> ConnectionHandler<Stream>::settle_first_held() {
  auto& out = connection_.output();
  for (;;) {
    const FirstHeld first = look_at_first_held(db_handle_, out);
    if (!first.pending) {
      release_first_held(out, first);
      break;
    }
    co_await wait_settled(*settler_of(db_handle_, first.cause),
                          out.first_held_position(first.cause), out.first_held_since());
  }
  release_settled();
}

template <typename Stream>
bool ConnectionHandler<Stream>::arm_settle_wake(const asio::any_io_executor& executor) {
  if (idle_.settle_wake_armed()) return true;
  const auto& out = connection_.output();
  const FirstHeld first = look_at_first_held(db_handle_, out);
  if (!first.pending) return false;
  // A client that waits for each answer before it sends its next request holds one answer at a
  // time, every time; a pipelining one holds several now and then.
  single_held_waits_ =
      out.held_count() == 1 ? std::min(single_held_waits_ + 1, ONE_AT_A_TIME_AFTER) : 0;
  wake_when_settled(*settler_of(db_handle_, first.cause), out.first_held_position(first.cause),
                    out.first_held_since(), executor, idle_.arm_settle_wake(),
                    single_held_waits_ >= ONE_AT_A_TIME_AFTER);
  return true;
}

template <typename Stream>
asio::awaitable<error_code> ConnectionHandler<Stream>::write_out_bounded() {
  auto& out = connection_.output();
  for (;;) {
    release_settled();
    if (!out.sendable().empty()) {
      if (auto ec = co_await connection_.write_out()) co_return ec;
    }
    if (out.pending().size() < WRITE_OUT_THRESHOLD || !out.holding()) co_return error_code{};
    co_await settle_first_held();
  }
}

template <typename Stream>
asio::awaitable<RunResult> ConnectionHandler<Stream>::finish_held() {
  auto& out = connection_.output();
  while (out.holding()) co_await settle_first_held();
  if (!out.empty()) {
    if (auto ec = co_await connection_.write_out()) co_return std::unexpected(ec.message());
  }
  co_return RunResult{};
}

template <typename Stream>
auto ConnectionHandler<Stream>::settle_read(const error_code& ec, std::size_t n)
    -> std::expected<Fill, std::string> {
  auto& buffer = connection_.buffer();
  buffer.commit(n);
  count_bytes_read(n);
  if (!ec) return Fill::Read;
  if (is_end_of_stream(ec)) {
    if (buffer.empty()) return Fill::Ended;
    return std::unexpected(std::string(CONNECTION_RESET));
  }
  if (ec == asio::error::operation_aborted) {
    if (shutdown_seen()) return Fill::Ended;
    // Woken by a settler (see IdleWaits::arm_settle_wake): whatever was read is kept.
    return Fill::Read;
  }
  return std::unexpected(ec.message());
}

// The two stream types the listeners serve, and the local socket pair the unit tests serve a
// handler over.
template class ConnectionHandler<asio::ip::tcp::socket>;
template class ConnectionHandler<asio::ssl::stream<asio::ip::tcp::socket>>;
template class ConnectionHandler<asio::local::stream_protocol::socket>;

}  // namespace kord::dbnet::connection
