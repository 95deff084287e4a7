#pragma once
// CopyLoader: fills the fresh table of a full copy on several threads while the link goes on
// reading.
//
// One thread inserting every entry of a large copy was the slowest part of it (the table's
// inserts, not the network). The entries of an image are distinct keys, so the order in which
// they land does not matter, and the table takes inserts from many threads at once (one lock
// per shard). The reader hands each chunk's body over whole; at most a few chunks per thread
// wait, so memory stays bounded (a chunk is about 1 MiB) and a reader faster than the inserts
// waits for them.
//
// Thread-safety: add() and finish() from one thread, the link's.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "coredb/htable.h"

namespace kord::replication {

class CopyLoader {
 public:
  // Starts `threads` (at least 1) inserting into `table`, which must outlive the loader.
  CopyLoader(coredb::Coremap& table, std::size_t threads);
  ~CopyLoader();  // finish()
  CopyLoader(const CopyLoader&) = delete;
  CopyLoader& operator=(const CopyLoader&) = delete;

  // Queues the body of a CHUNK whose entries were checked to be whole (see for_each_entry).
  void add(std::vector<char> body);
  // Returns once every queued entry is in the table.
  void finish();

  // The threads a loader uses on this machine: half its processors, 1 to 8.
  static std::size_t default_threads();

 private:
  void run();

  coredb::Coremap& table_;
  std::mutex mu_;
  std::condition_variable has_work_;
  std::condition_variable has_room_;
  std::deque<std::vector<char>> queue_;
  std::size_t max_queued_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kord::replication
