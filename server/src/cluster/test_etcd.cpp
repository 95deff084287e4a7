/*
 * Starts a single-node etcd as a child process for tests, with its data and log in a fresh
 * temporary directory and its ports on loopback. The constructor returns once the client port
 * accepts connections, or leaves the cause in why_not_. The destructor kills the child before it
 * removes the directory. Pausing and resuming are signals to that same child.
 */
#include "cluster/test_etcd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace kord::cluster::testing {
namespace {

constexpr const char* ETCD = "/usr/bin/etcd";

// A completed connect shows only that the port is listening, not that etcd answers requests; the
// switchover tests therefore also wait for a first successful read.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 makes the kernel pick a port. The socket is closed before returning, so that
// the caller's server can bind that number itself.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TestEtcd::TestEtcd() {
  if (::access(ETCD, X_OK) != 0) {
    why_not_ = std::string(ETCD) + " is missing (install etcd-server)";
    // Kept apart from the other failures: the switchover fixture skips its tests when etcd is not
    // installed, but fails them when it is installed and did not start.
    installed_ = false;
    return;
  }
  // In memory when the machine has it: etcd syncs its log at every write, and a slow disk
  // shared with other work would stall it for seconds.
  std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/kord_etcd_test_XXXXXX"
                                                       : "/tmp/kord_etcd_test_XXXXXX";
  // mkdtemp() replaces the X's in the string itself. dir_ is set only after it succeeds, so the
  // destructor never removes a directory that was not created here.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    why_not_ = "no temporary directory";
    return;
  }
  dir_ = tmpl;
  client_port_ = free_port();
  const auto peer_port = free_port();
  const auto client = "http://127.0.0.1:" + std::to_string(client_port_);
  const auto peer = "http://127.0.0.1:" + std::to_string(peer_port);
  // No --name is passed, so the node uses etcd's own default name, "default". The cluster list
  // must give that name with the same peer URL as advertised.
  std::vector<std::string> args = {ETCD,
                                   "--data-dir", dir_ + "/data",
                                   "--listen-client-urls", client,
                                   "--advertise-client-urls", client,
                                   "--listen-peer-urls", peer,
                                   "--initial-advertise-peer-urls", peer,
                                   "--initial-cluster", "default=" + peer};
  const auto log_path = dir_ + "/etcd.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    // execv() needs a null-terminated array of pointers. They point into args, which stays alive
    // in the child until the exec replaces it.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Output goes to a file, so that etcd's log does not mix with the test's. If the file cannot
    // be opened, etcd keeps the test's own output.
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execv(ETCD, argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(client_port_)) return;
    int status = 0;
    // A child that has already exited, for instance with 127 after a failed exec, ends the wait at
    // once instead of after 15 s.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_not_ = "etcd did not start; see " + dir_ + "/etcd.log";
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

TestEtcd::~TestEtcd() {
  // The test for a positive pid matters: kill() takes -1, the value left after a failed start, to
  // mean every process it may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
}

config::HostPort TestEtcd::client_address() const {
  return {config::HostAddr::loopback_v4(), client_port_};
}

// A stopped process keeps its sockets open, so clients see calls that hang rather than connections
// that are refused.
void TestEtcd::pause() { ::kill(pid_, SIGSTOP); }
void TestEtcd::resume() { ::kill(pid_, SIGCONT); }

}  // namespace kord::cluster::testing
