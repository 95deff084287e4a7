/*
 * Turns the bytes of an answer into a slot number and keeps running totals of queries and answers.
 * The counting calls bump a counter in the calling thread's own block, and a reading visits the
 * blocks and adds them up slot by slot.
 */
#include "queryengine/query_counts.h"

#include <atomic>

#include "counting/per_thread.h"
#include "resp/responses.h"

namespace kord::queryengine {
namespace {

// The alignment keeps counters of two threads off one 64-byte cache line.
struct alignas(64) Block {
  std::array<std::atomic<std::uint64_t>, QUERY_SLOTS> queries{};
  std::array<std::atomic<std::uint64_t>, ANSWER_SLOTS> answers{};
};

using Blocks = counting::PerThread<Block>;
using counting::bump;

constexpr std::size_t OTHER_SLOT = ANSWER_SLOTS - 1;
constexpr std::size_t FIRST_TEXT_SLOT = 8;

// The error strings, in the order of their labels.
constexpr std::string_view ERROR_TEXTS[] = {
    resp::responses::groups::UNKNOWN_ACTION,    resp::responses::groups::SNAPSHOT_BUSY,
    resp::responses::groups::SNAPSHOT_DISABLED, resp::responses::groups::SNAPSHOT_ILLEGAL_NAME,
    resp::responses::groups::READONLY_REPLICA, resp::responses::groups::NO_SYNC_REPLICAS,
    resp::responses::groups::SYNC_TIMEOUT,     resp::responses::groups::NOT_PRIMARY,
    resp::responses::groups::MEMORY_LIMIT};
// Checks the number of texts only (8 + 9 = 17), not that their order matches the labels.
static_assert(FIRST_TEXT_SLOT + std::size(ERROR_TEXTS) == OTHER_SLOT);

}  // namespace

std::size_t answer_slot(std::string_view answer) {
  if (answer.empty() || answer.front() != '!') return 0;
  // A code digit: "!1\n" D "\n".
  if (answer.size() >= 5 && answer.starts_with("!1\n") && answer[4] == '\n' && answer[3] >= '0' &&
      answer[3] <= '7') {
    return static_cast<std::size_t>(answer[3] - '0');
  }
  // "!1\n8\n" fails the digit test and gets here; "!14\nUnknown action\n" matches entry 0 and
  // yields slot 8.
  for (std::size_t i = 0; i < std::size(ERROR_TEXTS); ++i) {
    if (answer.starts_with(ERROR_TEXTS[i])) return FIRST_TEXT_SLOT + i;
  }
  return OTHER_SLOT;
}

// The slot must be below QUERY_SLOTS, as the index is unchecked.
void count_query(std::size_t query_slot) { bump(Blocks::own().queries[query_slot]); }
void count_answer(std::size_t answer_slot) { bump(Blocks::own().answers[answer_slot]); }

QueryCounts query_counts() {
  QueryCounts counts;
  Blocks::visit([&](const Block& block) {
    for (std::size_t i = 0; i < QUERY_SLOTS; ++i) {
      counts.queries[i] += block.queries[i].load(std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < ANSWER_SLOTS; ++i) {
      counts.answers[i] += block.answers[i].load(std::memory_order_relaxed);
    }
  });
  return counts;
}

}  // namespace kord::queryengine
