// kord-cluster-fake-node: a test helper (never installed). A member of a group that runs the
// real election against etcd with a fake node, answers the health checks on an HTTP address
// as the server does in cluster mode, and greets every connection on its client address with
// its name and role ("NAME primary\n" or "NAME replica\n"), so that a test can see where a
// proxy sent it. SIGTERM or SIGINT stops it the way the server stops (lease given back).
//
//   kord-cluster-fake-node NAME ETCD_URL GROUP ADVERTISE HEALTH REPLICATION TTL [APPLIED]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cluster/election.h"
#include "cluster/fake_node.h"
#include "cluster/health.h"
#include "config/cluster_values.h"

namespace {

using kord::cluster::Election;
using kord::cluster::testing::FakeNode;

std::atomic<bool> stopping{false};

int listen_on(const kord::config::HostPort& at) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(at.port);
  std::memcpy(&addr.sin_addr, at.host.bytes().data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("bind");
    std::exit(2);
  }
  return fd;
}

// Accepts until stopped; `answer` writes the reply to each connection, which is then closed.
template <typename Answer>
void serve(int listener, Answer answer) {
  while (!stopping.load()) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string reply = answer(fd);
    // A peer gone meanwhile (a check that timed out while this process was stopped) must not
    // end the process with SIGPIPE.
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char drain[256];
    while (::read(fd, drain, sizeof drain) > 0) {
    }
    ::close(fd);
  }
}

std::string http_answer(int fd, const FakeNode& node, const Election& election) {
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  bool ok = false;
  bool found = true;
  if (request.starts_with("GET /primary ")) {
    ok = kord::cluster::primary_check(node, election);
  } else if (request.starts_with("GET /replica ")) {
    ok = kord::cluster::replica_check(node, election);
  } else if (request.starts_with("GET /health ")) {
    ok = kord::cluster::health_check(node);
  } else {
    found = false;
  }
  const char* status = !found ? "404 Not Found" : ok ? "200 OK" : "503 Service Unavailable";
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: %s NAME ETCD_URL GROUP ADVERTISE HEALTH REPLICATION TTL [APPLIED]\n",
                 argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  auto etcd = kord::config::parse_etcd_url(argv[2]);
  auto advertise = kord::config::HostPort::parse(argv[4]);
  auto health = kord::config::HostPort::parse(argv[5]);
  auto replication = kord::config::HostPort::parse(argv[6]);
  if (!etcd || !advertise || !health || !replication) {
    std::fprintf(stderr, "bad address\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  FakeNode node;
  node.set_position({argc > 8 ? std::stoull(argv[8]) : 0, 0});
  Election election({{*etcd}, argv[3], *advertise, *replication,
                     std::chrono::seconds(std::stoi(argv[7])), 0},
                    node);
  const int client_listener = listen_on(*advertise);
  const int health_listener = listen_on(*health);
  std::thread clients([&] {
    serve(client_listener, [&](int) {
      return name + (kord::cluster::primary_check(node, election) ? " primary\n" : " replica\n");
    });
  });
  std::thread checks([&] {
    serve(health_listener, [&](int fd) { return http_answer(fd, node, election); });
  });
  election.start();
  int sig = 0;
  sigwait(&signals, &sig);
  election.stop();
  stopping.store(true);
  clients.join();
  checks.join();
  return 0;
}
