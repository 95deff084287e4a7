#pragma once
// Workpool: a fixed set of threads fed from one unbounded first-in-first-out job queue.
//
// Each worker thread calls the init function once to make its private state (for a load
// generator: its own connection), then takes messages from the shared queue: for `Work(item)` it
// calls the loop function with its state and the item, for `Quit` it calls the exit function and
// ends. The queue is multi-producer, multi-consumer: every message is taken by exactly one
// worker, whichever asks next, in the order the messages entered the queue.
//
// Function shapes (each is copied into every worker, and the pool keeps one copy for cloning):
//   init: ()                 -> Inp  or std::expected<Inp, E>
//   loop: (Inp&, UIn&&)      -> void or std::expected<void, E>
//   exit: (Inp&)             -> void or std::expected<void, E>
// E is text-like (convertible to std::string) or a std::error_code. An error value or an
// exception ends that worker; the failure is reported when the pool joins it (see below).
//
// Lifetime and ownership:
// - The constructor starts `count` threads at once; a count of 0 ends the program with
//   "Runtime panic: Bad value `0` for thread count", a refused thread with
//   "failed to spawn thread".
// - Copying a pool makes a fresh, independent pool: same count, copies of the functions, same
//   iterator-pool flag, new threads that each run init again. Nothing is shared but the
//   process-wide parallel-iterator pool.
// - Destroying the pool queues one `Quit` per worker, then joins the workers in the order they
//   were started. Every job submitted before that runs before any worker leaves, and every live
//   worker runs its exit function exactly once. If a worker failed, the program ends with
//   "Runtime panic: A worker thread failed: " and the failure text.
//
// Thread-safety: `submit` and `execute_iter` may be called from any number of threads at once.
// Destruction, moves and copies must not race with other calls on the same pool.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "workpool/fatal.h"
#include "workpool/iter_pool.h"
#include "workpool/job_queue.h"
#include "workpool/tsan_handover.h"

namespace workpool {

template <class UIn>
struct Work {
  UIn item;
};
struct Quit {};

// One message on the job queue.
template <class UIn>
using JobType = std::variant<Work<UIn>, Quit>;

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class E>
std::string failure_text(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string>) {
    return std::string(error);
  } else if constexpr (std::is_same_v<E, std::error_code>) {
    return error.message();
  } else {
    static_assert(std::is_convertible_v<const E&, std::string>,
                  "worker function errors must be text-like or std::error_code");
  }
}

// Calls f(args...) and turns its result into expected<value, failure text>.
template <class F, class... Args>
auto call_step(F& f, Args&&... args) {
  using R = std::invoke_result_t<F&, Args...>;
  if constexpr (IsExpected<R>::value) {
    using V = typename R::value_type;
    R result = f(std::forward<Args>(args)...);
    if constexpr (std::is_void_v<V>) {
      if (result) return std::expected<void, std::string>{};
      return std::expected<void, std::string>(std::unexpect, failure_text(result.error()));
    } else {
      if (result) return std::expected<V, std::string>(std::move(*result));
      return std::expected<V, std::string>(std::unexpect, failure_text(result.error()));
    }
  } else if constexpr (std::is_void_v<R>) {
    f(std::forward<Args>(args)...);
    return std::expected<void, std::string>{};
  } else {
    return std::expected<R, std::string>(f(std::forward<Args>(args)...));
  }
}

template <class R>
struct StateOf {
  using type = R;
};
template <class T, class E>
struct StateOf<std::expected<T, E>> {
  using type = T;
};

}  // namespace detail

// Where a worker thread leaves its failure text; read only after the thread has been joined.
struct WorkerFailure {
  std::optional<std::string> text;
};

// One pool thread: the join handle is present until the thread has been joined.
struct Worker {
  std::optional<std::thread> handle;
  std::unique_ptr<WorkerFailure> failure;
};

template <class Inp, class UIn, class Lv, class Lp, class Ex>
class Workpool {
 public:
  using Queue = JobQueue<JobType<UIn>>;

  Workpool(std::size_t count, Lv init, Lp loop, Ex exit_fn, bool configure_iter)
      : init_(std::move(init)),
        loop_(std::move(loop)),
        exit_(std::move(exit_fn)),
        configure_iter_(configure_iter) {
    if (configure_iter_) configure_iter_pool(count);
    if (count == 0) fatal("Runtime panic: Bad value `0` for thread count");
    queue_ = std::make_shared<Queue>();
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) spawn_worker();
  }

  Workpool(const Workpool& other)
      : Workpool(other.workers_.size(), other.init_, other.loop_, other.exit_,
                 other.configure_iter_) {}
  Workpool(Workpool&&) noexcept = default;
  Workpool& operator=(const Workpool&) = delete;
  Workpool& operator=(Workpool&&) = delete;

  ~Workpool() { shutdown(); }

  std::size_t thread_count() const { return workers_.size(); }

  // A reader of how many messages the workers have taken off the queue so far (jobs, and at
  // the end the stop messages). It keeps the queue alive by itself, so it may be read from any
  // thread while the pool is shutting down or after it has gone.
  std::function<std::size_t()> taken_meter() const {
    return [queue = std::shared_ptr<const Queue>(queue_)] { return queue ? queue->taken() : 0; };
  }

  // Queues Work(item). Never waits for the workers.
  void submit(UIn item) const { push(JobType<UIn>(Work<UIn>{std::move(item)})); }

  // Queues every item, spreading the queueing over the parallel-iterator pool, so the items
  // enter the queue in no fixed order. Returns once all are queued, not once they have run.
  void execute_iter(std::vector<UIn> items) const {
    char handover = 0;  // only its address is used: see tsan_handover.h
    detail::tsan_release(&handover);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        detail::tsan_acquire(&handover);
                        {
                          std::vector<JobType<UIn>> jobs;
                          jobs.reserve(range.size());
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                            jobs.emplace_back(Work<UIn>{std::move(items[i])});
                          }
                          push_all(jobs);
                        }  // freed before the release below
                        detail::tsan_release(&handover);
                      });
    detail::tsan_acquire(&handover);
  }

  // Queues every item, then shuts the pool down: returns once every job has run and every
  // worker has ended. Call on an rvalue: std::move(pool).execute_and_finish_iter(items).
  void execute_and_finish_iter(std::vector<UIn> items) && {
    execute_iter(std::move(items));
    Workpool finishing(std::move(*this));
  }

 private:
  void push(JobType<UIn> job) const {
    try {
      queue_->push(std::move(job));
    } catch (const std::exception&) {
      fatal("Runtime panic: Failed to queue a job");
    }
  }

  void push_all(std::vector<JobType<UIn>>& jobs) const {
    try {
      queue_->push_range(jobs.begin(), jobs.end());
    } catch (const std::exception&) {
      fatal("Runtime panic: Failed to queue a job");
    }
  }

  void spawn_worker() {
    Worker worker{std::nullopt, std::make_unique<WorkerFailure>()};
    try {
      worker.handle.emplace(&Workpool::worker_body, queue_, init_, loop_, exit_,
                            worker.failure.get());
    } catch (const std::system_error&) {
      fatal("failed to spawn thread");
    }
    workers_.push_back(std::move(worker));
  }

  // A moved-from pool has no queue and no workers and shuts down nothing.
  void shutdown() {
    if (!queue_) return;
    for (std::size_t i = 0; i < workers_.size(); ++i) push(JobType<UIn>(Quit{}));
    for (Worker& worker : workers_) {
      if (!worker.handle) continue;
      worker.handle->join();
      worker.handle.reset();
      if (worker.failure->text) {
        fatal("Runtime panic: A worker thread failed: " + *worker.failure->text);
      }
    }
    queue_.reset();
  }

  // The thread's body. The queue is shared with the pool, which keeps it alive until every
  // worker has been joined; the failure slot is owned by the pool's Worker entry.
  static void worker_body(std::shared_ptr<Queue> queue, Lv init, Lp loop, Ex exit_fn,
                          WorkerFailure* failure) {
    try {
      auto state = detail::call_step(init);
      if (!state) {
        failure->text = std::move(state.error());
        return;
      }
      for (;;) {
        JobType<UIn> job = queue->pop();
        if (auto* work = std::get_if<Work<UIn>>(&job)) {
          auto done = detail::call_step(loop, *state, std::move(work->item));
          if (!done) {
            failure->text = std::move(done.error());
            return;
          }
          continue;
        }
        auto done = detail::call_step(exit_fn, *state);
        if (!done) failure->text = std::move(done.error());
        return;
      }
    } catch (const std::exception& e) {
      failure->text = e.what();
    } catch (...) {
      failure->text = "unknown exception";
    }
  }

  std::vector<Worker> workers_;
  std::shared_ptr<Queue> queue_;  // the job sender; workers hold the same queue to receive
  Lv init_;
  Lp loop_;
  Ex exit_;
  bool configure_iter_;
};

// Builds a Workpool, deducing the state type from the init function.
template <class UIn, class Lv, class Lp, class Ex>
auto make_workpool(std::size_t count, Lv init, Lp loop, Ex exit_fn, bool configure_iter) {
  using Inp = typename detail::StateOf<std::invoke_result_t<Lv&>>::type;
  return Workpool<Inp, UIn, Lv, Lp, Ex>(count, std::move(init), std::move(loop), std::move(exit_fn),
                                        configure_iter);
}

}  // namespace workpool
