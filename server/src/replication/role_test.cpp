// Roles that change while the servers run: real primaries and replicas (listeners, senders,
// followers) over loopback in one process, told by their role controllers to fail over.
// Clients write through a real connection handler (over a socket pair) or the dispatcher.

#include "replication/role.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coredb/lease_deadline.h"
#include "dbnet/testing_handler.h"
#include "diskstore/testing_fs.h"
#include "protocol/parser.h"
#include "queryengine/queryengine.h"
#include "queryengine/test_session.h"
#include "replication/history.h"
#include "replication/link.h"
#include "replication/replica_log.h"
#include "replication/stream.h"
#include "testing/log_capture.h"
#include "testing/packets.h"
#include "testing/socket_io.h"

namespace kord::replication {
namespace {

using namespace std::chrono_literals;
using Role = RoleController::Role;
using Contents = std::map<std::string, std::string>;

constexpr std::string_view OKAY = "*1\n!1\n0\n";
constexpr std::string_view NOT_PRIMARY = "*1\n!15\nerr-not-primary\n";
constexpr std::string_view SYNC_TIMEOUT = "*1\n!16\nerr-sync-timeout\n";
constexpr std::string_view READONLY = "*1\n!20\nerr-readonly-replica\n";

config::HostPort loopback(std::uint16_t port) { return {config::HostAddr::loopback_v4(), port}; }

// Polls `done` every few milliseconds for at most 10 s.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One server's replication parts, with a role that may change; its listener on a free port.
class Server {
 public:
  // `sync`: writes wait for one replica's confirmation. The timeout is far longer than any
  // wait of the tests: an answer that comes, comes for another reason than the timeout.
  explicit Server(bool sync = false) {
    db.allow_role_changes();
    backlog->start();
    db.attach_backlog(backlog);
    if (sync) {
      tracker = std::make_shared<SyncTracker>(1, 60s);
      tracker->start();
      db.attach_sync_tracker(tracker);
    }
  }
  // A server whose write log answers after each sync (`always`), set up as the server's start
  // does it: the log numbers the writes, the applier logs the primary's records, and the log's
  // release is closed until the server is the primary.
  Server(std::shared_ptr<writelog::WriteLog> log, bool sync) : Server(sync) {
    wlog = std::move(log);
    backlog->stop();
    backlog = std::make_shared<Backlog>(1 << 20, 1, &wlog->counter(), new_history_id());
    backlog->start();
    db.attach_backlog(backlog);
    db.attach_writelog(wlog);
    replica_log = std::make_shared<ReplicaLog>(
        *wlog, *position,
        [](const coredb::Coremap&) -> std::expected<void, std::string> { return {}; },
        std::make_shared<std::mutex>());
    release = std::make_shared<LogRelease>(backlog, sync, /*open=*/false);
    wlog->release_to(release);
  }
  ~Server() {
    if (role) role->stop();
    if (wlog) wlog->stop();
    if (tracker) tracker->stop();
    backlog->stop();
  }
  void start(RoleController::Initial initial) {
    std::string error;
    role = RoleController::start(
        {db, backlog, tracker, position, loopback(0), nullptr, nullptr, replica_log, release},
        initial, error);
    ASSERT_TRUE(role) << error;
  }
  void start_primary() { start({Role::Primary, std::nullopt, 0}); }
  void start_replica_of(const Server& primary) { start({Role::Replica, primary.address(), 0}); }
  config::HostPort address() const { return loopback(role->listener_port()); }

  // One query through the dispatcher (answered at once: a server without a tracker).
  std::string query(std::vector<std::string_view> words) {
    resp::ProtocolConnectionExt con;
    const std::string packet =
        queryengine::testing::query_packet(std::span<const std::string_view>(words));
    auto parsed = protocol::parse(std::span<const char>(packet.data(), packet.size()));
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return {};
    queryengine::execute_query(db, std::move(parsed->query), con);
    return std::string(con.pending());
  }
  Contents contents() const {
    Contents out;
    db.table().for_each([&](const coredb::Data& k, const coredb::Data& v) {
      out.emplace(std::string(k.view()), std::string(v.view()));
    });
    return out;
  }

  coredb::CoreDB db{std::make_shared<coredb::Coremap>()};
  std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>(1 << 20, 1, nullptr, new_history_id());
  std::shared_ptr<SyncTracker> tracker;
  std::shared_ptr<ReplicaPosition> position = std::make_shared<ReplicaPosition>(std::nullopt);
  std::shared_ptr<writelog::WriteLog> wlog;
  std::shared_ptr<ReplicaLog> replica_log;
  std::shared_ptr<LogRelease> release;
  std::unique_ptr<RoleController> role;
};

// True once `replica` holds everything `primary` issued, in the same table.
bool caught_up(const Server& replica, const Server& primary) {
  return eventually([&] {
    return replica.role->position() == primary.role->position() &&
           replica.contents() == primary.contents();
  });
}

bool logged(const testing::LogCapture& capture, std::string_view needle) {
  for (const auto& line : capture.lines()) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A replica played by the test: it takes a full copy, confirms it once and then stays silent,
// so that it keeps counting for the primary's sync (until the tracker's timeout) while it
// confirms nothing more.
class SilentReplica {
 public:
  explicit SilentReplica(const config::HostPort& primary) {
    auto fd = link::connect_to(primary, 2s, stop_.get());
    EXPECT_TRUE(fd.has_value());
    if (fd) sock_ = std::move(*fd);
  }
  // Sends the hello, reads to the copy's end and confirms it; false on any surprise.
  bool join() {
    std::vector<char> out;
    append_hello(out, Hello{0, 0, 0});
    if (!link::send_all(sock_.get(), out, 2s, stop_.get())) return false;
    std::uint64_t image_seq = 0;
    bool ended = false;
    if (!read_messages([&](const Message& m) {
          if (auto copy = full_copy_of(m)) image_seq = copy->seq;
          ended = m.type == Type::CopyEnd;
          return ended;
        })) {
      return false;
    }
    out.clear();
    append_confirm(out, image_seq - 1);
    return link::send_all(sock_.get(), out, 2s, stop_.get()).has_value();
  }

  // Reads until `count` heartbeats came. The primary's sender takes a confirmation as soon as
  // it arrives and sends heartbeats from the same loop, so two heartbeats after a confirmation
  // mean the primary has taken it.
  bool heard_heartbeats(int count) {
    int seen = 0;
    return read_messages([&](const Message& m) {
      if (m.type == Type::Heartbeat) ++seen;
      return seen >= count;
    });
  }
  // Confirms every record up to `seq`.
  bool confirm(std::uint64_t seq) {
    std::vector<char> out;
    append_confirm(out, seq);
    return link::send_all(sock_.get(), out, 2s, stop_.get()).has_value();
  }

 private:
  // Calls done(message) for each whole message until it returns true; false on any surprise.
  template <typename Done>
  bool read_messages(Done&& done) {
    for (;;) {
      std::size_t used = 0;
      for (;;) {
        auto r = decode(std::span<const char>(in_).subspan(used), PRIMARY_MESSAGE_MAX);
        if (r.status != Decoded::Whole) break;
        used += r.size;
        if (done(r.message)) {
          in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
          return true;
        }
      }
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
      if (link::wait_readable(sock_.get(), stop_.get(), 5s) != link::Wait::Ready) return false;
      auto n = link::read_some(sock_.get(), in_, 1 << 16);
      if (!n || *n == 0) return false;
    }
  }

  link::Fd stop_ = std::move(*link::make_eventfd());
  link::Fd sock_;
  std::vector<char> in_;  // read and not yet decoded
};

class RoleChangeTest : public ::testing::Test, protected dbnet::connection::HandlerOnSocketpair {
 protected:
  // A client of `server` through a connection handler.
  void connect_client(const Server& server) {
    db = server.db;
    start();
  }
  std::string exchange(const std::string& packet, std::size_t answer_size) {
    EXPECT_TRUE(kord::testing::send_all(peer, packet));
    return kord::testing::receive_exactly(peer, answer_size);
  }
  bool silent_for(std::chrono::milliseconds ms) {
    pollfd ready{peer, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(ms.count())) == 0;
  }
  void TearDown() override { stop(); }

  // Created before any server thread logs, and gone after the last one ended.
  kord::testing::LogCapture capture{"kord::replication"};
};

TEST_F(RoleChangeTest, APromotedReplicaTakesWritesAndTheOldPrimaryDropsWhatItAloneHad) {
  Server a(/*sync=*/true), b;
  a.start_primary();
  b.start_replica_of(a);
  ASSERT_TRUE(eventually([&] { return a.tracker->enough(); }));
  connect_client(a);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(exchange(kord::testing::set_packet(fmt::format("k{}", i), "v"), OKAY.size()), OKAY);
  }
  ASSERT_TRUE(caught_up(b, a));
  ASSERT_TRUE(b.role->replica_ready());
  EXPECT_EQ(a.role->confirmed_sequence(), 50u);

  // Keeps a's writes accepted (and held) after b has gone.
  SilentReplica silent(a.address());
  ASSERT_TRUE(silent.join());
  // Once a has taken its confirmation, it alone keeps a's writes accepted when b goes.
  ASSERT_TRUE(silent.heard_heartbeats(2));

  // The failover: b takes over in term 1 before a learns of it.
  ASSERT_TRUE(b.role->become_primary(1));
  EXPECT_TRUE(b.role->is_primary());
  EXPECT_TRUE(b.role->accepting_writes());
  EXPECT_FALSE(b.role->replica_ready());
  EXPECT_EQ(b.role->term(), 1u);

  // a still thinks it is the primary: this write takes effect there, but no replica that
  // counts confirms it.
  ASSERT_TRUE(kord::testing::send_all(peer, kord::testing::set_packet("late", "x")));
  ASSERT_TRUE(eventually([&] { return a.db.table().get("late").has_value(); }));
  EXPECT_TRUE(silent_for(100ms)) << "a write no replica confirmed was answered";
  a.role->stop_accepting_writes();
  EXPECT_FALSE(a.role->accepting_writes());
  EXPECT_EQ(a.role->role(), Role::NotPrimary);
  // At once, not after the sync timeout, and not as a success; nor as err-not-primary, which
  // says the write changed nothing: it took effect here and may or may not survive. A write
  // that comes now changes nothing and gets that answer.
  EXPECT_EQ(kord::testing::receive_exactly(peer, SYNC_TIMEOUT.size()), SYNC_TIMEOUT);
  EXPECT_EQ(exchange(kord::testing::set_packet("refused", "x"), NOT_PRIMARY.size()), NOT_PRIMARY);
  EXPECT_FALSE(a.db.table().get("refused").has_value());

  // b takes writes before a comes back: a's record 51 and b's are not the same write.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(b.query({"SET", fmt::format("n{}", i), "w"}), OKAY);
  // a rejoins as b's replica: its record 51 is not b's, so it takes a full copy.
  ASSERT_TRUE(a.role->follow(b.address(), 1));
  EXPECT_EQ(a.role->term(), 1u);
  for (int i = 5; i < 20; ++i) {
    ASSERT_EQ(b.query({"SET", fmt::format("n{}", i), "w"}), OKAY);
  }
  ASSERT_TRUE(caught_up(a, b));
  EXPECT_FALSE(a.contents().contains("late"));
  EXPECT_FALSE(b.contents().contains("refused"));
  EXPECT_EQ(a.contents().size(), 70u);
  EXPECT_EQ(b.role->position(), (SavedPosition{a.backlog->history(), 70, 1}));
  EXPECT_TRUE(a.role->replica_ready());
  EXPECT_TRUE(logged(capture, fmt::format("Dropped 1 record(s) that the primary at {} does not "
                                          "have: this server had records up to 51 and "
                                          "resynchronised from record 50 by a full copy",
                                          link::address_text(b.address()))));
  EXPECT_EQ(exchange(kord::testing::set_packet("refused", "x"), READONLY.size()), READONLY);
}

TEST_F(RoleChangeTest, ReplicasOfTheOldPrimaryResumeFromTheNewOne) {
  Server a, b, c;
  a.start_primary();
  b.start_replica_of(a);
  c.start_replica_of(a);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(a.query({"SET", fmt::format("k{}", i), "v"}), OKAY);
  ASSERT_TRUE(caught_up(b, a));
  ASSERT_TRUE(caught_up(c, a));

  // A planned switch: a stops first, so b has everything a issued.
  a.role->stop_accepting_writes();
  ASSERT_TRUE(caught_up(b, a));
  ASSERT_TRUE(b.role->become_primary(1));
  ASSERT_TRUE(c.role->follow(b.address(), 1));
  ASSERT_TRUE(a.role->follow(b.address(), 1));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(b.query({"DEL", fmt::format("k{}", i)}), "*1\n:1\n1\n");
  ASSERT_TRUE(caught_up(c, b));
  ASSERT_TRUE(caught_up(a, b));
  EXPECT_EQ(b.contents().size(), 20u);
  EXPECT_EQ(c.role->position(), (SavedPosition{a.backlog->history(), 40, 1}));
  EXPECT_TRUE(logged(capture, "from record 31"));
  EXPECT_FALSE(logged(capture, "takes a full copy"))
      << "a replica of the same line was not resumed";
  EXPECT_EQ(a.query({"SET", "x", "1"}), READONLY);

  // And back: c takes over in term 2, b and a follow; a's records of term 1 are c's too.
  ASSERT_TRUE(c.role->become_primary(2));
  ASSERT_TRUE(b.role->follow(c.address(), 2));
  ASSERT_TRUE(a.role->follow(c.address(), 2));
  ASSERT_EQ(c.query({"FLUSHDB"}), OKAY);
  ASSERT_EQ(c.query({"SET", "after", "2"}), OKAY);
  ASSERT_TRUE(caught_up(b, c));
  ASSERT_TRUE(caught_up(a, c));
  EXPECT_EQ(a.contents(), (Contents{{"after", "2"}}));
  EXPECT_FALSE(logged(capture, "takes a full copy"));
}

TEST_F(RoleChangeTest, AReplicaToldOfANewerTermRefusesAnOlderPrimary) {
  Server a, b;
  a.start_primary();
  ASSERT_EQ(a.query({"SET", "k", "v"}), OKAY);
  b.start({Role::NotPrimary, std::nullopt, 0});
  EXPECT_EQ(b.query({"SET", "k", "v"}), NOT_PRIMARY);
  ASSERT_TRUE(b.role->follow(a.address(), 5));
  ASSERT_TRUE(eventually([&] {
    return logged(capture, "a primary of term 0, older than the term 5 this replica follows");
  }));
  EXPECT_FALSE(b.role->replica_ready());
  EXPECT_TRUE(b.contents().empty());
  EXPECT_EQ(b.query({"SET", "k", "v"}), READONLY);
}

TEST_F(RoleChangeTest, TermsOnlyGrowAndAFixedRoleDoesNotChange) {
  Server a;
  a.start({Role::NotPrimary, std::nullopt, 3});
  EXPECT_EQ(a.role->term(), 3u);
  auto older = a.role->become_primary(2);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), "Cannot become the primary in term 2, older than the current term 3");
  EXPECT_FALSE(a.role->is_primary());
  auto follow_older = a.role->follow(loopback(1), 1);
  ASSERT_FALSE(follow_older);
  EXPECT_EQ(follow_older.error(),
            "Cannot follow a primary in term 1, older than the current term 3");

  // A server that never followed becomes the primary of a new line from record 1.
  ASSERT_TRUE(a.role->become_primary(3));
  ASSERT_EQ(a.query({"SET", "k", "v"}), OKAY);
  const auto at = a.role->claim();
  ASSERT_TRUE(at.has_value());
  EXPECT_NE(at->history, 0u);
  EXPECT_EQ(at->applied, 1u);
  EXPECT_EQ(at->term, 3u);

  Server fixed;
  fixed.db = coredb::CoreDB(std::make_shared<coredb::Coremap>());  // no role changes
  fixed.db.attach_backlog(fixed.backlog);
  fixed.start_primary();
  auto refused = fixed.role->follow(a.address(), 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This server's replication role cannot change");
  EXPECT_TRUE(fixed.role->is_primary());
  EXPECT_EQ(fixed.query({"SET", "k", "v"}), OKAY);
}

// A planned switch's pause: new writes are refused as by a server that is not the primary and
// change nothing, while an answer already held for a replica still goes out as a success once
// the replica confirms it (the switch's target holds it); resuming takes writes again.
TEST_F(RoleChangeTest, APausedPrimaryRefusesNewWritesButLetsHeldAnswersSettle) {
  Server a(/*sync=*/true);
  a.start_primary();
  SilentReplica silent(a.address());
  ASSERT_TRUE(silent.join());
  ASSERT_TRUE(eventually([&] { return a.tracker->enough(); }));
  connect_client(a);

  ASSERT_TRUE(kord::testing::send_all(peer, kord::testing::set_packet("held", "x")));
  ASSERT_TRUE(eventually([&] { return a.db.table().get("held").has_value(); }));
  EXPECT_TRUE(silent_for(100ms)) << "answered before the replica confirmed";
  ASSERT_TRUE(a.role->pause_writes());
  EXPECT_FALSE(a.role->pause_writes()) << "paused twice";
  EXPECT_TRUE(a.role->is_primary());
  const auto last = a.backlog->next_seq() - 1;
  ASSERT_TRUE(silent.confirm(last));
  EXPECT_EQ(kord::testing::receive_exactly(peer, OKAY.size()), OKAY);

  EXPECT_EQ(exchange(kord::testing::set_packet("paused", "x"), NOT_PRIMARY.size()), NOT_PRIMARY);
  EXPECT_FALSE(a.db.table().get("paused").has_value());
  EXPECT_EQ(a.backlog->next_seq() - 1, last) << "a refused write took a number";

  a.role->resume_writes();
  ASSERT_TRUE(kord::testing::send_all(peer, kord::testing::set_packet("after", "x")));
  ASSERT_TRUE(eventually([&] { return a.db.table().get("after").has_value(); }));
  ASSERT_TRUE(silent.confirm(a.backlog->next_seq() - 1));
  EXPECT_EQ(kord::testing::receive_exactly(peer, OKAY.size()), OKAY);

  // Only a primary with writes open pauses.
  a.role->stop_accepting_writes();
  EXPECT_FALSE(a.role->pause_writes());
  a.role->resume_writes();
  EXPECT_EQ(a.role->role(), Role::NotPrimary);
  EXPECT_EQ(exchange(kord::testing::set_packet("closed", "x"), NOT_PRIMARY.size()), NOT_PRIMARY);
}

// Cluster mode: an answer held for a replica that confirms only after the primary's lease ran
// out does not go out as a success, although the role still says primary (its election has
// not stepped down yet, or the process was paused meanwhile); nor does a later write.
TEST_F(RoleChangeTest, AnAnswerConfirmedAfterTheLeaseRanOutIsNotASuccess) {
  Server a(/*sync=*/true);
  auto lease = std::make_shared<coredb::LeaseDeadline>();
  lease->set(coredb::LeaseDeadline::Clock::now() + 1h);
  a.db.attach_lease(lease);
  a.start_primary();
  SilentReplica silent(a.address());
  ASSERT_TRUE(silent.join());
  ASSERT_TRUE(eventually([&] { return a.tracker->enough(); }));
  connect_client(a);

  ASSERT_TRUE(kord::testing::send_all(peer, kord::testing::set_packet("held", "x")));
  ASSERT_TRUE(eventually([&] { return a.db.table().get("held").has_value(); }));
  EXPECT_TRUE(silent_for(100ms)) << "answered before the replica confirmed";
  lease->set(coredb::LeaseDeadline::Clock::now());  // the lease runs out
  ASSERT_TRUE(silent.confirm(a.backlog->next_seq() - 1));
  // It took effect here: maybe written, not "changed nothing".
  EXPECT_EQ(kord::testing::receive_exactly(peer, SYNC_TIMEOUT.size()), SYNC_TIMEOUT);
  EXPECT_TRUE(a.role->is_primary());
  EXPECT_EQ(exchange(kord::testing::set_packet("later", "x"), NOT_PRIMARY.size()), NOT_PRIMARY);
  EXPECT_FALSE(a.db.table().get("later").has_value());
}

// With `always` the log's files live in the working directory: a scratch one per test, and one
// server with a log per test.
class SyncedLogRoleTest : public RoleChangeTest {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    char name[] = "/tmp/kord_role_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    std::filesystem::current_path(dir_);
    // Installed before the log's flusher runs: a held sync waits until it is let go.
    fs.before("fdatasync", [this] {
      std::unique_lock lock(hold_mu_);
      hold_cv_.wait_for(lock, 10s, [this] { return !holding_; });
    });
  }
  void TearDown() override {
    let_syncs_go();
    RoleChangeTest::TearDown();
  }
  ~SyncedLogRoleTest() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<writelog::WriteLog> open_log() {
    auto opened = writelog::WriteLog::open(writelog::SyncPolicy::Always, {1, 1}, fs);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return opened ? *opened : nullptr;
  }
  void hold_syncs() {
    std::lock_guard lock(hold_mu_);
    holding_ = true;
  }
  void let_syncs_go() {
    {
      std::lock_guard lock(hold_mu_);
      holding_ = false;
    }
    hold_cv_.notify_all();
  }
  // Every record `server` appended so far settled and handed over, and collected by its
  // backlog (a roll is the log's barrier).
  static void drain(Server& server) {
    ASSERT_TRUE(server.wlog->roll().has_value());
    server.backlog->collect_now();
  }

  diskstore::testing::FaultyFs fs;

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool holding_ = false;
};

constexpr std::string_view SERVER_ERROR = "*1\n!1\n5\n";

// The log's release passes records on only while the server is the primary: a write answered
// after its sync reaches the replicas, one whose sync failed reaches them as nothing, and the
// records the server logs as a replica never enter its own backlog.
TEST_F(SyncedLogRoleTest, APrimaryWithASyncedLogStreamsWhatItSyncedAcrossRoleChanges) {
  Server a, b(open_log(), /*sync=*/false);
  a.start({Role::NotPrimary, std::nullopt, 0});
  b.start({Role::NotPrimary, std::nullopt, 0});
  ASSERT_TRUE(b.role->become_primary(1));
  ASSERT_TRUE(a.role->follow(b.address(), 1));
  connect_client(b);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(exchange(kord::testing::set_packet(fmt::format("k{}", i), "v"), OKAY.size()), OKAY);
  }
  ASSERT_TRUE(caught_up(a, b));
  EXPECT_EQ(a.contents().size(), 20u);

  // A write whose sync fails is taken back, and its number reaches a as nothing.
  fs.fail("fdatasync", EIO, 1);
  ASSERT_EQ(exchange(kord::testing::set_packet("lost", "x"), SERVER_ERROR.size()), SERVER_ERROR);
  ASSERT_TRUE(eventually([&] { return !b.wlog->refusing_writes(); }));
  ASSERT_EQ(exchange(kord::testing::set_packet("after", "y"), OKAY.size()), OKAY);
  ASSERT_TRUE(caught_up(a, b));
  EXPECT_FALSE(a.contents().contains("lost"));
  EXPECT_EQ(a.role->position().applied, 22u);

  // b steps down and logs a's records as its replica: none of them enters b's own backlog.
  ASSERT_TRUE(a.role->become_primary(2));
  ASSERT_TRUE(b.role->follow(a.address(), 2));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(a.query({"SET", fmt::format("n{}", i), "w"}), OKAY);
  ASSERT_TRUE(caught_up(b, a));
  drain(b);
  EXPECT_EQ(b.backlog->readable_end(), 23u);
  EXPECT_EQ(exchange(kord::testing::set_packet("refused", "x"), READONLY.size()), READONLY);

  // And back: b is the primary in term 3, and a resumes from it.
  ASSERT_TRUE(b.role->become_primary(3));
  ASSERT_TRUE(a.role->follow(b.address(), 3));
  ASSERT_EQ(exchange(kord::testing::set_packet("back", "z"), OKAY.size()), OKAY);
  ASSERT_TRUE(caught_up(a, b));
  EXPECT_EQ(a.role->position(), (SavedPosition{b.backlog->history(), 33, 3}));
  EXPECT_EQ(a.contents().at("back"), "z");
  EXPECT_FALSE(logged(capture, "takes a full copy"));
}

// A primary that steps down while a write's sync is under way follows only once that record
// settled; the record never reached the new primary, which is where the old one resynchronises
// from: the record is dropped, and the resync says so.
TEST_F(SyncedLogRoleTest, APrimaryStepsDownOnceItsLogSettledAndDropsWhatTheNewOneLacks) {
  Server a, b(open_log(), /*sync=*/false);
  a.start({Role::NotPrimary, std::nullopt, 0});
  b.start({Role::NotPrimary, std::nullopt, 0});
  ASSERT_TRUE(b.role->become_primary(1));
  ASSERT_TRUE(a.role->follow(b.address(), 1));
  connect_client(b);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(exchange(kord::testing::set_packet(fmt::format("k{}", i), "v"), OKAY.size()), OKAY);
  }
  ASSERT_TRUE(caught_up(a, b));

  hold_syncs();
  ASSERT_TRUE(kord::testing::send_all(peer, kord::testing::set_packet("late", "x")));
  ASSERT_TRUE(eventually([&] { return b.db.table().get("late").has_value(); }));
  ASSERT_TRUE(a.role->become_primary(2));
  std::atomic<bool> followed{false};
  std::thread stepping_down([&] {
    EXPECT_TRUE(b.role->follow(a.address(), 2));
    followed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(followed) << "b followed before its log settled the record it took";
  let_syncs_go();
  stepping_down.join();
  // Synced, but after b stepped down: not acknowledged. It took effect on b, so the answer says
  // it may not survive (it does not: the resync drops it).
  EXPECT_EQ(kord::testing::receive_exactly(peer, SYNC_TIMEOUT.size()), SYNC_TIMEOUT);

  for (int i = 0; i < 3; ++i) ASSERT_EQ(a.query({"SET", fmt::format("n{}", i), "w"}), OKAY);
  ASSERT_TRUE(caught_up(b, a));
  EXPECT_FALSE(b.contents().contains("late"));
  EXPECT_EQ(b.contents().size(), 8u);
  const std::string dropped = fmt::format(
      "Dropped 1 record(s) that the primary at {} does not have: this server had records up to "
      "6 and resynchronised from record 5 by a full copy",
      link::address_text(a.address()));
  EXPECT_TRUE(eventually([&] { return logged(capture, dropped); }));
}

// A server that was the primary confirms, as a replica again, only what its log synced, and
// after a loss goes on from the last record its log holds.
TEST_F(SyncedLogRoleTest, AFormerPrimaryConfirmsOnlyWhatItsLogSynced) {
  Server a(/*sync=*/true), b(open_log(), /*sync=*/false);
  a.start({Role::NotPrimary, std::nullopt, 0});
  b.start({Role::NotPrimary, std::nullopt, 0});
  ASSERT_TRUE(b.role->become_primary(1));
  ASSERT_TRUE(a.role->follow(b.address(), 1));
  connect_client(b);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(exchange(kord::testing::set_packet(fmt::format("k{}", i), "v"), OKAY.size()), OKAY);
  }
  ASSERT_TRUE(caught_up(a, b));
  ASSERT_TRUE(a.role->become_primary(2));
  ASSERT_TRUE(b.role->follow(a.address(), 2));
  ASSERT_TRUE(eventually([&] { return a.tracker->enough() && a.role->confirmed_sequence() == 5; }));

  // The first record b logs as a replica is lost: b goes on from its own last record, which
  // its log holds, and gets the lost one again.
  fs.fail("fdatasync", EIO, 1);
  (void)a.query({"SET", "again", "x"});
  ASSERT_TRUE(eventually([&] { return logged(capture, "the write log lost records after"); }));
  EXPECT_TRUE(logged(capture, "the write log lost records after 5 "));
  ASSERT_TRUE(eventually([&] { return a.role->confirmed_sequence() == 6; }));
  EXPECT_TRUE(logged(capture, "resumes from record 6 from the backlog"));

  hold_syncs();
  // The answer is held for b's confirmation; the tracker's figure shows what b confirmed.
  (void)a.query({"SET", "held", "x"});
  ASSERT_TRUE(eventually([&] { return b.db.table().get("held").has_value(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.role->confirmed_sequence(), 6u) << "b confirmed a record its log had not synced";
  let_syncs_go();
  EXPECT_TRUE(eventually([&] { return a.role->confirmed_sequence() == 7; }));
}

// A replica whose log lost records holds some in its table that are on no disk of its own: it
// is not promoted, and follows on once its log syncs again.
TEST_F(SyncedLogRoleTest, AReplicaWhoseLogLostRecordsIsNotPromoted) {
  Server a, b(open_log(), /*sync=*/false);
  a.start_primary();
  b.start_replica_of(a);
  ASSERT_EQ(a.query({"SET", "k0", "v"}), OKAY);
  ASSERT_TRUE(caught_up(b, a));

  fs.fail("fdatasync", EIO);
  ASSERT_EQ(a.query({"SET", "k1", "v"}), OKAY);
  ASSERT_TRUE(eventually([&] { return logged(capture, "the write log lost records after 1"); }));
  auto refused = b.role->become_primary(1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("This replica's write log lost records: "))
      << refused.error();
  EXPECT_FALSE(b.role->is_primary());
  EXPECT_EQ(b.query({"SET", "x", "1"}), READONLY);

  fs.fail("fdatasync", EIO, 0);
  ASSERT_EQ(a.query({"SET", "k2", "v"}), OKAY);
  ASSERT_TRUE(caught_up(b, a));
  EXPECT_TRUE(b.role->replica_ready());
}

}  // namespace
}  // namespace kord::replication
