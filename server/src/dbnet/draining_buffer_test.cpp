#include "dbnet/draining_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kord::dbnet {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A connected loopback TCP pair whose server end is read with DrainingBuffer, the way the
// connection handler reads. A read that marks the socket drained by mistake waits for an edge
// that never comes: each read here therefore has a deadline, and a missed one is a failure.
class DrainingReads : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    server_.non_blocking(true);
    ASSERT_TRUE(enable_drain_reports(server_.native_handle()));
  }

  void send(const std::string& bytes) { asio::write(client_, asio::buffer(bytes)); }

  // Waits (without running the reactor) until the server end holds `n` unread bytes.
  void await_available(std::size_t n) {
    for (int i = 0; i < 2000 && server_.available() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server_.available(), n);
  }

  // Lets the reactor run for a while with no read pending, so that it takes any readiness edge
  // that is waiting while nobody wants it.
  void run_reactor_idle() {
    asio::steady_timer timer(context_, 30ms);
    timer.async_wait([](const error_code&) {});
    context_.restart();
    context_.run_for(1s);
  }

  // One read of at most `room` bytes; `meanwhile` runs once the read is pending. The bytes
  // read, "<eof>" at end of file, or nothing when the read did not finish within 2 s.
  std::optional<std::string> read(std::size_t room, std::function<void()> meanwhile = {}) {
    std::vector<char> buffer(room);
    std::optional<std::string> result;
    server_.async_read_some(DrainingBuffer{asio::buffer(buffer)},
                            [&](const error_code& ec, std::size_t n) {
                              result = ec == asio::error::eof ? std::string("<eof>")
                                                              : std::string(buffer.data(), n);
                            });
    asio::steady_timer later(context_, 20ms);
    if (meanwhile) later.async_wait([&](const error_code&) { meanwhile(); });
    context_.restart();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!result && std::chrono::steady_clock::now() < deadline) context_.run_one_for(100ms);
    if (!result) server_.cancel();
    later.cancel();
    context_.restart();
    context_.run_for(1s);  // lets the cancelled operations finish while `buffer` lives
    return result;
  }

  asio::io_context context_;
  tcp::socket server_{context_};
  tcp::socket client_{context_};
};

// A read that fills its room has not drained the socket: the rest is read without new bytes.
TEST_F(DrainingReads, AFullReadLeavesTheRestToTheNextRead) {
  send("0123456789");
  await_available(10);
  EXPECT_EQ(read(4), "0123");
  EXPECT_EQ(read(4), "4567");
  EXPECT_EQ(read(8), "89");
}

// After a short read the next read waits for readiness, and bytes that come later end it.
TEST_F(DrainingReads, BytesSentAfterAShortReadEndTheNextRead) {
  send("ab");
  await_available(2);
  EXPECT_EQ(read(8), "ab");
  EXPECT_EQ(read(8, [&] { send("cd"); }), "cd");
  EXPECT_EQ(read(8, [&] { send("ef"); }), "ef");
}

// Bytes that arrive between a short read and the next one are found, whether their edge is
// still waiting in the reactor or was taken while no read was pending.
TEST_F(DrainingReads, BytesThatArriveBetweenReadsAreFound) {
  send("ab");
  await_available(2);
  EXPECT_EQ(read(8), "ab");
  send("cd");
  await_available(2);
  EXPECT_EQ(read(8), "cd");
  send("ef");
  await_available(2);
  run_reactor_idle();
  EXPECT_EQ(read(8), "ef");
}

// The peer closing after a read that emptied the socket ends the next read with end of file,
// and so does an end of stream that had already arrived with the bytes read (its readiness
// edge may be gone by then).
TEST_F(DrainingReads, TheEndOfTheStreamEndsTheNextRead) {
  send("ab");
  await_available(2);
  EXPECT_EQ(read(8), "ab");
  EXPECT_EQ(read(8, [&] { client_.close(); }), "<eof>");
}

TEST_F(DrainingReads, AnEndOfStreamThatCameWithTheBytesEndsTheNextRead) {
  send("ab");
  client_.shutdown(tcp::socket::shutdown_send);
  await_available(2);
  run_reactor_idle();
  EXPECT_EQ(read(8), "ab");
  EXPECT_EQ(read(8), "<eof>");
}

}  // namespace
}  // namespace kord::dbnet
