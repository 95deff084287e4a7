// Resident memory per entry: VmRSS growth over an empty table, for tables of 1M to 2M entries
// with 8-byte keys and 8-byte or 64-byte values. Each table is built in a fresh child process so
// that memory the allocator keeps from an earlier table cannot hide in the next figure.
// Prints one line per table and the mean for each value size.

#include <jemalloc/jemalloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "coredb/htable.h"

namespace {

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Hands dirty pages the allocator still holds (old shard arrays left by growth) back to the
// kernel, as its decay timer would do a few seconds later in a running server.
void purge_allocator() {
  const std::string cmd = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
  mallctl(cmd.c_str(), nullptr, nullptr, nullptr, 0);
}

struct Figures {
  double grown = 0;   // bytes per entry straight after filling
  double purged = 0;  // bytes per entry after the allocator returned freed pages
};

Figures measure(std::size_t entries, std::size_t value_len, bool presized) {
  kord::coredb::Coremap table(presized ? entries : 0);
  purge_allocator();
  const long before = rss_kib();
  std::string value(value_len, 'v');
  char key[8];
  for (std::size_t i = 0; i < entries; ++i) {
    std::memcpy(key, &i, 8);
    std::memcpy(value.data(), &i, 8);
    table.insert(kord::coredb::Data(std::string_view(key, 8)), kord::coredb::Data(value));
  }
  const long grown = rss_kib();
  purge_allocator();
  const long purged = rss_kib();
  if (table.len() != entries) std::fprintf(stderr, "table lost entries\n");
  return {1024.0 * static_cast<double>(grown - before) / static_cast<double>(entries),
          1024.0 * static_cast<double>(purged - before) / static_cast<double>(entries)};
}

// Runs one measurement in a child process; the child writes its figures to a pipe.
bool measure_in_child(std::size_t entries, std::size_t value_len, bool presized, Figures& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    const Figures f = measure(entries, value_len, presized);
    const bool ok = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  const bool got = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  const std::size_t sizes[] = {1'000'000, 1'250'000, 1'500'000, 1'750'000, 2'000'000};
  std::printf("shards: %zu\n", kord::coredb::Coremap().shard_count());
  for (bool presized : {false, true}) {
    for (std::size_t value_len : {std::size_t{8}, std::size_t{64}}) {
      double sum_grown = 0, sum_purged = 0;
      for (std::size_t n : sizes) {
        Figures f;
        if (!measure_in_child(n, value_len, presized, f)) {
          std::fprintf(stderr, "measurement failed\n");
          return 1;
        }
        std::printf("%-9s value %2zu B, %7zu entries: %6.1f B/entry (%6.1f after purge)\n",
                    presized ? "presized" : "growing", value_len, n, f.grown, f.purged);
        sum_grown += f.grown;
        sum_purged += f.purged;
      }
      std::printf("%-9s value %2zu B, mean: %6.1f B/entry (%6.1f after purge)\n\n",
                  presized ? "presized" : "growing", value_len, sum_grown / 5, sum_purged / 5);
    }
  }
  return 0;
}
