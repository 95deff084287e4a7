#pragma once
// Query counts: how many queries each action answered and how many answers carried each code,
// counted per thread by the dispatcher and summed when asked (the metrics endpoint's
// kord_queries_total and kord_answers_total).
//
// Queries: one per element of a packet (a batch of m elements counts m), under the action it
// named, or under UNKNOWN_ACTION_LABEL ("unknown") when it named none: an unknown name, an
// empty flat array, or an element that is not a flat array. Action names are upper case, so
// the lower-case label cannot meet one.
//
// Answers: one per answered element, under the response code it carries: the code digit ("0"
// Okay ... "7" Wrongtype) or the text of an error string ("Unknown action",
// "err-snapshot-busy", ...). An answer that is not a response code (a value, a count, an array,
// HEYA's greeting) is a successful answer and counts under "0", with Okay. A write whose answer
// waits for the write log's sync is counted when the connection lets the answer go: as the
// action wrote it once its records are synced, as the server error when they failed. A packet that
// fails to parse never reaches the dispatcher; the connection counts it as one query under
// "unknown" with the one error it is answered with (count_unparsed).
//
// Each thread that runs queries counts into a block of its own (found through a thread-local
// pointer, registered on the thread's first query) with a relaxed load and store, no
// read-modify-write and nothing shared; query_counts sums the blocks. Blocks are never freed.
//
// Thread-safety: count_* from any thread (each into its own block); query_counts from any
// thread; a sum taken while threads count is slightly behind, never wrong.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kord::queryengine {

// The dispatcher's actions, in the order of its table; the last slot is for queries that named
// no action.
inline constexpr std::size_t ACTION_COUNT = 19;
inline constexpr std::size_t QUERY_SLOTS = ACTION_COUNT + 1;
inline constexpr std::size_t UNKNOWN_ACTION_SLOT = ACTION_COUNT;
inline constexpr std::string_view UNKNOWN_ACTION_LABEL = "unknown";

// "0" to "7", then the error strings the server answers with, then "other" for an error string
// not in that list (there is none today; a new one shows up there until it is listed).
inline constexpr std::array<std::string_view, 18> ANSWER_CODE_LABELS = {"0",
                                                                        "1",
                                                                        "2",
                                                                        "3",
                                                                        "4",
                                                                        "5",
                                                                        "6",
                                                                        "7",
                                                                        "Unknown action",
                                                                        "err-snapshot-busy",
                                                                        "err-snapshot-disabled",
                                                                        "err-invalid-snapshot-name",
                                                                        "err-readonly-replica",
                                                                        "err-no-sync-replicas",
                                                                        "err-sync-timeout",
                                                                        "err-not-primary",
                                                                        "err-memory-limit",
                                                                        "other"};
inline constexpr std::size_t ANSWER_SLOTS = ANSWER_CODE_LABELS.size();

struct QueryCounts {
  std::array<std::uint64_t, QUERY_SLOTS> queries{};
  std::array<std::uint64_t, ANSWER_SLOTS> answers{};
};

// The label of each query slot: the action names in upper case, then "unknown".
std::span<const std::string_view, QUERY_SLOTS> query_labels();

// The answer slot of one answer element's bytes (see above for the rules).
std::size_t answer_slot(std::string_view answer);

void count_query(std::size_t query_slot);
void count_answer(std::size_t answer_slot);
// A packet that did not parse, answered with the one error element `answer`.
inline void count_unparsed(std::string_view answer) {
  count_query(UNKNOWN_ACTION_SLOT);
  count_answer(answer_slot(answer));
}
QueryCounts query_counts();

}  // namespace kord::queryengine
