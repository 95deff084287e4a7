#pragma once
// JobQueue: the pool's unbounded first-in-first-out queue for any number of producers and
// consumers. Pushing never waits for room; `pop` sleeps until an item is there.
//
// One mutex guards one deque, held only to move an item in or out, so a waiting consumer sleeps
// in the kernel instead of spinning: the pool's consumers are often many more threads than
// cores (three pools of a load generator, most of them idle), and spinning waiters would steal
// the processor from the threads doing work. Items leave in exactly the order they entered;
// every item is taken by exactly one `pop`. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>

namespace workpool {

template <class T>
class JobQueue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // Moves every item of [first, last) in under one lock, in order, so they stay together.
  template <class It>
  void push_range(It first, It last) {
    std::size_t added = 0;
    {
      std::lock_guard lock(mu_);
      for (; first != last; ++first, ++added) items_.push_back(std::move(*first));
    }
    if (added == 1) {
      ready_.notify_one();
    } else if (added > 1) {
      ready_.notify_all();
    }
  }

  // The oldest item; waits while the queue is empty.
  T pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    return item;
  }

  // How many items `pop` has handed out so far (for progress reports; costs the taker nothing
  // beyond the lock it holds anyway).
  std::size_t taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;    // guarded by mu_
  std::size_t taken_ = 0;  // guarded by mu_
};

}  // namespace workpool
