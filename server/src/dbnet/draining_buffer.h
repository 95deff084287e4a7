#pragma once
// DrainingBuffer: the buffer of a plain TCP connection's reads, with which a read that emptied
// the socket tells the reactor so.
//
// Why: the reactor tries every new read at once, before it waits for readiness, and only a read
// that sees end of file stops it doing so. At one request in flight the socket is empty when
// the next read starts (the client is waiting for the answer), so that first try fails every
// time: one system call in three per request.
//
// How a read knows: the socket reports, with each read, how many bytes are left in its receive
// queue (enable_drain_reports; the kernel then counts a received end of stream as one byte
// left). A read that leaves nothing has seen every byte that arrived before it, and every byte
// that arrives later raises a new readiness edge, so the next read may wait for that edge
// directly. (An edge left over from bytes that read already took costs one read that finds
// nothing, as before.) A reset is not counted: a peer that sent bytes and then reset is noticed
// by the write of their answer, or, when they were not a whole request, by the read that the
// connection handler tries itself before waiting for the rest (see
// ConnectionHandler::read_without_wait).
//
// The reactor's receive operation gets a version of its own for this buffer type alone; other
// reads (TLS streams, the tests' clients) are untouched. That version follows the library's
// receive operation of the Boost version it was written against; with any other version, or
// another reactor, DrainingBuffer is an ordinary one-buffer sequence and every read is tried
// at once as before.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/version.hpp>
#include <cerrno>
#include <cstring>

#include "dbnet/asio.h"

namespace kord::dbnet {

struct DrainingBuffer {
  asio::mutable_buffer buffer;

  const asio::mutable_buffer* begin() const { return &buffer; }
  const asio::mutable_buffer* end() const { return &buffer + 1; }
};

// Asks the kernel to report the bytes left after each read on `socket`. False if it cannot;
// reads then simply never count as draining.
inline bool enable_drain_reports(int socket) {
  const int on = 1;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

}  // namespace kord::dbnet

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<kord::dbnet::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type /*state*/,
                               const kord::dbnet::DrainingBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        buffers_(buffers),
        flags_(flags) {}

  // One non-blocking receive. Done when bytes, end of file or an error came; done and
  // exhausted when, besides, the socket reported that nothing is left (end of file and errors
  // count as exhausted, as in the library's own operation).
  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const auto& room = o->buffers_.buffer;
    iovec iov{room.data(), room.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(o->socket_, &message, o->flags_ | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
    if (n == 0) {
      o->ec_ = boost::asio::error::eof;
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
        int left;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left == 0 ? done_and_exhausted : done;
      }
    }
    return done;
  }

 private:
  socket_type socket_;
  kord::dbnet::DrainingBuffer buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail

#endif
