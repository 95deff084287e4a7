/*
 * Worker threads decode queued chunk bodies and insert their entries into one shared table, so
 * entries of different bodies can land in any order. The queue is bounded, so add() blocks while
 * the workers are behind. Call finish() after the last add(): it returns once every queued body is
 * loaded and the workers are joined.
 */
#include "replication/copy_loader.h"

#include <algorithm>
#include <span>
#include <utility>

#include "replication/stream.h"

namespace kord::replication {

// Zero threads counts as one; 4 threads allow 8 waiting bodies.
CopyLoader::CopyLoader(coredb::Coremap& table, std::size_t threads)
    : table_(table), max_queued_(2 * std::max<std::size_t>(threads, 1)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { run(); });
  }
}

CopyLoader::~CopyLoader() { finish(); }

std::size_t CopyLoader::default_threads() {
  // hardware_concurrency() may return 0; one CPU gives 1/2 = 0, raised to 1, and 32 give 16, cut
  // to 8.
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cpus / 2, 1, 8);
}

void CopyLoader::add(std::vector<char> body) {
  std::unique_lock lock(mu_);
  has_room_.wait(lock, [this] { return queue_.size() < max_queued_; });
  queue_.push_back(std::move(body));
  has_work_.notify_one();
}

void CopyLoader::finish() {
  {
    std::lock_guard lock(mu_);
    // Lets the destructor follow an explicit finish() without joining twice.
    if (done_ && threads_.empty()) return;
    done_ = true;
  }
  has_work_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void CopyLoader::run() {
  for (;;) {
    std::vector<char> body;
    {
      std::unique_lock lock(mu_);
      has_work_.wait(lock, [this] { return done_ || !queue_.empty(); });
      // done_ alone does not end a worker: bodies still queued are taken first.
      if (queue_.empty()) return;  // done, and nothing left
      body = std::move(queue_.front());
      queue_.pop_front();
    }
    has_room_.notify_one();
    // The chunk only views body, which must outlive the loop over its entries; the lock is already
    // released, so workers insert in parallel.
    const Message chunk{Type::Chunk, std::span<const char>(body)};
    for_each_entry(chunk, [&](std::string_view key, std::string_view value) {
      table_.insert(coredb::Data(key), coredb::Data(value));
    });
  }
}

}  // namespace kord::replication
