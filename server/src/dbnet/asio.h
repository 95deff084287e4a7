#pragma once
// The asynchronous runtime library, included by the network layer, the services and start-up
// only (never by the protocol, engine or table headers: one translation unit that includes
// this costs tens of seconds to compile). The non-template parts of the library are compiled
// once, in asio_impl.cpp.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kord::dbnet {

namespace asio = boost::asio;
using boost::system::error_code;

// Completion token for awaited operations that report errors as values instead of throwing.
inline constexpr auto AS_RESULT = asio::as_tuple(asio::use_awaitable);

}  // namespace kord::dbnet
