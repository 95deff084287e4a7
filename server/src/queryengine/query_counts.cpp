#include "queryengine/query_counts.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "resp/responses.h"

namespace kord::queryengine {
namespace {

struct alignas(64) Block {
  std::array<std::atomic<std::uint64_t>, QUERY_SLOTS> queries{};
  std::array<std::atomic<std::uint64_t>, ANSWER_SLOTS> answers{};
};

struct Blocks {
  std::mutex mutex;
  std::vector<std::unique_ptr<Block>> all;
};

Blocks& blocks() {
  static Blocks* instance = new Blocks;  // never destroyed: threads may count until the end
  return *instance;
}

Block& own_block() {
  thread_local Block* block = nullptr;
  if (block == nullptr) {
    auto& registry = blocks();
    std::lock_guard guard(registry.mutex);
    registry.all.push_back(std::make_unique<Block>());
    block = registry.all.back().get();
  }
  return *block;
}

// Only the owning thread writes a block, so a plain load and store is enough.
void bump(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

constexpr std::size_t OTHER_SLOT = ANSWER_SLOTS - 1;
constexpr std::size_t FIRST_TEXT_SLOT = 8;

// The error strings, in the order of their labels.
constexpr std::string_view ERROR_TEXTS[] = {
    resp::responses::groups::UNKNOWN_ACTION, resp::responses::groups::SNAPSHOT_BUSY,
    resp::responses::groups::SNAPSHOT_DISABLED, resp::responses::groups::SNAPSHOT_ILLEGAL_NAME};
static_assert(FIRST_TEXT_SLOT + std::size(ERROR_TEXTS) == OTHER_SLOT);

}  // namespace

std::size_t answer_slot(std::string_view answer) {
  if (answer.empty() || answer.front() != '!') return 0;
  // A code digit: "!1\n" D "\n".
  if (answer.size() >= 5 && answer.starts_with("!1\n") && answer[4] == '\n' && answer[3] >= '0' &&
      answer[3] <= '7') {
    return static_cast<std::size_t>(answer[3] - '0');
  }
  for (std::size_t i = 0; i < std::size(ERROR_TEXTS); ++i) {
    if (answer.starts_with(ERROR_TEXTS[i])) return FIRST_TEXT_SLOT + i;
  }
  return OTHER_SLOT;
}

void count_query(std::size_t query_slot) { bump(own_block().queries[query_slot]); }
void count_answer(std::size_t answer_slot) { bump(own_block().answers[answer_slot]); }

QueryCounts query_counts() {
  auto& registry = blocks();
  std::lock_guard guard(registry.mutex);
  QueryCounts counts;
  for (const auto& block : registry.all) {
    for (std::size_t i = 0; i < QUERY_SLOTS; ++i) {
      counts.queries[i] += block->queries[i].load(std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < ANSWER_SLOTS; ++i) {
      counts.answers[i] += block->answers[i].load(std::memory_order_relaxed);
    }
  }
  return counts;
}

}  // namespace kord::queryengine
