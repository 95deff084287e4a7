/*
 * Drives a connection handler through a socketpair and checks the bytes it answers, when it closes
 * and the result it ends with. A typical test sends packets, reads exactly as many bytes as it
 * expects, closes its sending side so that the handler meets end of file, and calls finish to join
 * the handler's thread and get its result. ExchangeTest runs a table of packets through that
 * fixture, and DeferredAnswerTest puts a scratch working directory around it. TcpWriteOutTest has
 * no handler: it runs a single write_out on the test's own thread against a loopback TCP client.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbnet/connection_handler.h"
#include "dbnet/testing_handler.h"
#include "testing/packets.h"
#include "testing/socket_io.h"

namespace kord::dbnet::connection {
namespace {

using namespace std::chrono_literals;

// The number after '+' is the byte length of the text on the next line, so +4 goes with HEYA and
// with HEY!.
constexpr std::string_view HEYA = "*1\n_1\n+4\nHEYA\n";
constexpr std::string_view HEY = "*1\n+4\nHEY!\n";
constexpr std::string_view PACKET_ERR = "*1\n!1\n4\n";
constexpr std::string_view WRONGTYPE_ERR = "*1\n!1\n7\n";
constexpr std::string_view OKAY = "*1\n!1\n0\n";

using testing::cat;
using testing::get_packet;
using testing::item;
using testing::set_packet;
using testing::value_answer;

// One handler on a socketpair: the test thread plays the client through blocking calls
// (each bounded by a 10 s socket timeout); the handler runs on its own thread.
class ConnectionTest : public ::testing::Test, protected HandlerOnSocketpair {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  // A failed ASSERT returns from this helper only; the calling test carries on with the failure
  // recorded.
  void send(std::string_view bytes) {
    ASSERT_TRUE(testing::send_all(peer, bytes)) << "send failed";
  }
  // Sends the pieces one at a time, pausing so that they reach the server as separate reads.
  void send_in_pieces(const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) {
      send(piece);
      std::this_thread::sleep_for(5ms);
    }
  }
  std::string receive_exactly(std::size_t size) { return testing::receive_exactly(peer, size); }
  // Everything until the server closes its end.
  std::string receive_until_closed() {
    std::string got;
    char chunk[4096];
    for (;;) {
      auto n = ::recv(peer, chunk, sizeof chunk, 0);
      // Zero means the server closed. A negative result, such as the socket timeout, ends the loop
      // too, so it is finish that tells whether the handler really ended.
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Closes one direction only: the handler reads end of file while the test can still receive its
  // answers.
  void close_peer_writes() { ::shutdown(peer, SHUT_WR); }

  // run's result, once the handler has gone (bounded wait).
  RunResult finish() {
    // Call this once per test, since the future gives up its value on get. On a timeout the
    // context is stopped first, because the join would otherwise wait for a handler that is still
    // running.
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the handler did not end";
      ctx.stop();
      runner.join();
      return std::unexpected(std::string("hung"));
    }
    runner.join();
    return future.get();
  }
};

struct Exchange {
  const char* name;
  std::vector<std::string> pieces;
  std::string reply;
};

class ExchangeTest : public ConnectionTest, public ::testing::WithParamInterface<Exchange> {};

std::vector<std::string> bytewise(std::string_view packet) {
  std::vector<std::string> pieces;
  // Builds strings of length 1, so the 14 bytes of HEYA become 14 sends, spread over at least 70
  // ms by the pauses.
  for (char c : packet) pieces.emplace_back(1, c);
  return pieces;
}

TEST_P(ExchangeTest, AnswersExactlyAndStaysUsable) {
  const auto& exchange = GetParam();
  send_in_pieces(exchange.pieces);
  EXPECT_EQ(receive_exactly(exchange.reply.size()), exchange.reply);
  // Nothing of the exchange is left over: the next packet gets its own answer only.
  send(HEYA);
  EXPECT_EQ(receive_exactly(HEY.size()), HEY);
  close_peer_writes();
  // With the sending side closed, any surplus answer would show up here before the server's close.
  EXPECT_EQ(receive_until_closed(), "");
  auto result = finish();
  EXPECT_TRUE(result.has_value()) << result.error();
}

// A reply covers all pieces of its case together. In the split case the first write holds one
// whole packet and 8 bytes of the next, and HEY is expected twice. The names become part of the
// test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Packets, ExchangeTest,
    ::testing::Values(
        Exchange{"whole_packet", {std::string(HEYA)}, std::string(HEY)},
        Exchange{"packet_byte_by_byte", bytewise(HEYA), std::string(HEY)},
        Exchange{"back_to_back_in_one_write",
                 {cat(set_packet("x", "100"), get_packet("x"))},
                 cat(OKAY, value_answer("100"))},
        Exchange{"second_packet_split_across_writes",
                 {cat(HEYA, "*1\n_1\n+4"), "\nHE", "YA\n"},
                 cat(HEY, HEY)},
        Exchange{"not_a_packet", {"abc\n"}, std::string(PACKET_ERR)},
        Exchange{"empty_packet", {"*0\n"}, std::string(PACKET_ERR)},
        Exchange{"length_not_a_number", {"*1\n_1\n+x\n"}, std::string(WRONGTYPE_ERR)},
        Exchange{"unknown_element_type", {"*1\n_1\n:1\n5\n"}, std::string(PACKET_ERR)},
        Exchange{
            "bad_packet_discards_what_follows_it", {cat("xyz\n", HEYA)}, std::string(PACKET_ERR)},
        // A byte other than '*' right after a packet makes the whole buffered input malformed.
        Exchange{"garbage_after_a_packet_refuses_the_whole_write",
                 {cat(HEYA, "abc\n")},
                 std::string(PACKET_ERR)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ConnectionTest, LargePacketInPiecesAndLargeAnswerArriveWhole) {
  std::string value(300'000, '\0');
  // The letters repeat every 26 bytes and 8192 leaves a remainder of 2, so neighbouring pieces
  // start two letters apart and a swapped or repeated piece changes the value.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
  auto packet = set_packet("big", value);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < packet.size(); at += 8192)
    pieces.push_back(packet.substr(at, 8192));
  send_in_pieces(pieces);
  EXPECT_EQ(receive_exactly(OKAY.size()), OKAY);
  send(get_packet("big"));
  EXPECT_EQ(receive_exactly(value_answer(value).size()), value_answer(value));
  close_peer_writes();
  EXPECT_TRUE(finish().has_value());
}

TEST_F(ConnectionTest, ManyPipelinedAnswersBeyondTheWriteOutThresholdStayInOrder) {
  std::string sets, gets, answers;
  for (int i = 0; i < 100; ++i) {
    auto key = cat("k", std::to_string(i));
    // The index at the end tells apart values whose letter repeats: 1 and 27 both use 'B', but end
    // in "1" and "27".
    auto value = cat(std::string(2000, static_cast<char>('A' + i % 26)), std::to_string(i));
    sets += set_packet(key, value);
    gets += get_packet(key);
    answers += value_answer(value);
  }
  send(sets);
  std::string okays;
  for (int i = 0; i < 100; ++i) okays += OKAY;
  EXPECT_EQ(receive_exactly(okays.size()), okays);
  // Guards the premise of the test: if the threshold grows past these 200 kB or so of answers, the
  // test fails here instead of passing without reaching it.
  ASSERT_GT(answers.size(), WRITE_OUT_THRESHOLD);
  send(gets);
  EXPECT_EQ(receive_exactly(answers.size()), answers);
  close_peer_writes();
  EXPECT_TRUE(finish().has_value());
}

// MKSNAP with a name does its disk work on the blocking pool; the answers around it keep their
// order and the file is written before its answer.
class DeferredAnswerTest : public ConnectionTest {
 protected:
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::path dir;

  void SetUp() override {
    auto pattern =
        (std::filesystem::temp_directory_path() / "kord_connection_test_XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::filesystem::create_directories(dir / "data/snapshots/remote");
    // Must come before the handler starts, because the snapshot is written relative to the working
    // directory.
    std::filesystem::current_path(dir);
    ConnectionTest::SetUp();
  }
  void TearDown() override {
    // The handler is stopped before its working directory is left and deleted.
    ConnectionTest::TearDown();
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
  }
};

TEST_F(DeferredAnswerTest, AnswersAroundADeferredOneKeepTheirOrder) {
  auto mksnap = cat("*1\n_2\n+6\nMKSNAP\n", item("night"));
  send(cat(HEYA, mksnap, HEYA));
  EXPECT_EQ(receive_exactly(HEY.size() + OKAY.size() + HEY.size()), cat(HEY, OKAY, HEY));
  // Checked only after the OKAY has been received, so a file written later than its answer could
  // be caught missing.
  EXPECT_TRUE(std::filesystem::exists(dir / "data/snapshots/remote/night.snapshot"));
  close_peer_writes();
  EXPECT_TRUE(finish().has_value());
}

TEST_F(ConnectionTest, CompletePacketFollowedByCloseIsStillAnswered) {
  send(HEYA);
  close_peer_writes();
  EXPECT_EQ(receive_until_closed(), HEY);
  EXPECT_TRUE(finish().has_value());
}

TEST_F(ConnectionTest, CloseWithoutSendingEndsQuietly) {
  close_peer_writes();
  EXPECT_EQ(receive_until_closed(), "");
  auto result = finish();
  EXPECT_TRUE(result.has_value()) << result.error();
}

// End of file is an error only with part of a packet pending; the test above closes with nothing
// sent and gets a success.
TEST_F(ConnectionTest, CloseInTheMiddleOfAPacketIsAConnectionReset) {
  send("*1\n_1");
  close_peer_writes();
  EXPECT_EQ(receive_until_closed(), "");
  auto result = finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "connection reset");
}

TEST_F(ConnectionTest, ShutdownSignalEndsAnIdleConnectionWithoutSendingAnything) {
  send(HEYA);
  // Waiting for the answer makes sure that the handler is up and has finished the packet before
  // the signal comes.
  ASSERT_EQ(receive_exactly(HEY.size()), HEY);
  shutdown.release();
  EXPECT_EQ(receive_until_closed(), "");
  auto result = finish();
  EXPECT_TRUE(result.has_value()) << result.error();
}

// The same kind of unfinished packet that gives "connection reset" at end of file counts as a
// normal end when the shutdown signal is the cause.
TEST_F(ConnectionTest, ShutdownSignalEndsAConnectionWaitingForTheRestOfAPacket) {
  send("*1\n_1\n+4\nHE");
  shutdown.release();
  EXPECT_EQ(receive_until_closed(), "");
  EXPECT_TRUE(finish().has_value());
}

TEST_F(ConnectionTest, EndedHandlerReturnsItsPermitAndItsCompletionSender) {
  close_peer_writes();
  ASSERT_TRUE(finish().has_value());

  // With maxcon 1 a new permit is only there if the handler gave its own back.
  ctx.restart();
  std::optional<bool> got;
  asio::co_spawn(ctx, limit->acquire(), [&](std::exception_ptr, bool ok) { got = ok; });
  // The test drops its own sender too, so that the receiver can end only if the handler's is gone
  // as well.
  completion.release();
  asio::co_spawn(ctx, completion_receiver.receive_signal(), asio::detached);
  ctx.run();
  EXPECT_EQ(got, true);
  EXPECT_TRUE(completion_receiver.terminated());
  // Only the fixture's own share of the table is left.
  EXPECT_EQ(db.shared_count(), 1);
}

// write_out over a real TCP socket: the output is far larger than the socket buffers, so the
// first direct send is partial and the asynchronous write must continue from where it stopped.
class TcpWriteOutTest : public ::testing::Test {
 protected:
  asio::io_context ctx{1};
  std::optional<Connection<asio::ip::tcp::socket>> connection;
  asio::ip::tcp::socket client{ctx};

  void SetUp() override {
    // Port 0 lets the system choose a free port. The connect on the next line completes before
    // accept is called because the kernel queues it on the listening socket, so one thread is
    // enough.
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    connection.emplace(acceptor.accept());
    testing::bound_blocking_calls(client.native_handle());
  }

  error_code write_out() {
    std::optional<error_code> result;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { result = co_await connection->write_out(); },
        asio::detached);
    // Returns as soon as the write has ended; 20 s is only the upper bound. Without a result by
    // then, the caller gets timed_out.
    ctx.run_for(20s);
    EXPECT_TRUE(result.has_value()) << "write_out did not finish";
    return result.value_or(asio::error::timed_out);
  }
};

TEST_F(TcpWriteOutTest, OutputLargerThanTheSocketBuffersArrivesWholeAndInOrder) {
  std::string bytes(16 * 1024 * 1024, '\0');
  // The pattern has a period of 251, which does not divide 65536 (remainder 25), so a lost or
  // repeated 64 KiB block shifts all that follows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  connection->output().append(bytes);
  std::string received;
  // The client has to read while write_out runs: the output does not fit in the socket buffers,
  // and the write would otherwise never finish.
  std::thread reader([&] {
    std::vector<char> chunk(65536);
    while (received.size() < bytes.size()) {
      auto n = ::recv(client.native_handle(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received.append(chunk.data(), static_cast<std::size_t>(n));
    }
  });
  auto ec = write_out();
  reader.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(connection->output().empty());
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes) << "bytes lost, repeated or reordered";
}

TEST_F(TcpWriteOutTest, PeerThatClosedMakesTheWriteFail) {
  client.close();
  // Large enough that the kernel cannot simply buffer it all and report success. Which of the two
  // errors comes depends on when the peer's reset is noticed.
  connection->output().append(std::string(16 * 1024 * 1024, 'x'));
  auto ec = write_out();
  EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      << ec.message();
  // The output is dropped on failure as well as on success.
  EXPECT_TRUE(connection->output().empty());
}

}  // namespace
}  // namespace kord::dbnet::connection
