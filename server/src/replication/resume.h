#pragma once
// Where a primary goes on with a replica that said HELLO: from its backlog, from its write
// log's segments, or by a full copy.
//
// A replica resumes only on this primary's history (a position on another line names other
// changes), from a position no later than what was issued (a replica ahead of the primary holds
// records the primary does not: after a crash that lost the log's last moment, say, they may
// differ from the ones it numbers next), and only when a source still holds its next record:
// the backlog first (memory), else the write log's segments (files the sender reads).
// Anything else is a full copy, with the reason for the log.

#include <cstdint>
#include <optional>
#include <string>

#include "replication/stream.h"

namespace kord::replication {

// The first record to send a replica that said `hello`, or empty for a full copy, when only
// the backlog is asked (`held(n)`: it still has record n; `next_seq` is the first number not
// drawn).
template <typename Held>
std::optional<std::uint64_t> resume_point(const Hello& hello, std::uint64_t history,
                                          std::uint64_t next_seq, Held&& held) {
  if (hello.history != history || hello.applied >= next_seq) return std::nullopt;
  if (!held(hello.applied + 1)) return std::nullopt;
  return hello.applied + 1;
}

enum class ResumeSource { Backlog, Segments, FullCopy };

struct ResumePlan {
  ResumeSource source = ResumeSource::FullCopy;
  std::uint64_t next = 0;  // the first record to send, unless FullCopy
  std::string why;         // FullCopy: why it cannot resume
  bool operator==(const ResumePlan&) const = default;
};

// `in_backlog(n)` / `in_segments(n)`: that source gives every record from n on.
template <typename InBacklog, typename InSegments>
ResumePlan plan_resume(const Hello& hello, std::uint64_t history, std::uint64_t next_seq,
                       InBacklog&& in_backlog, InSegments&& in_segments) {
  if (hello.history == 0) return {ResumeSource::FullCopy, 0, "it has no position yet"};
  if (hello.history != history) {
    return {ResumeSource::FullCopy, 0, "it follows another history"};
  }
  if (hello.applied >= next_seq) {
    return {ResumeSource::FullCopy, 0,
            "it is ahead of this primary: it holds record " + std::to_string(hello.applied) +
                ", the last one issued here is " + std::to_string(next_seq - 1)};
  }
  if (auto point = resume_point(hello, history, next_seq, in_backlog)) {
    return {ResumeSource::Backlog, *point, {}};
  }
  const std::uint64_t next = hello.applied + 1;
  if (in_segments(next)) return {ResumeSource::Segments, next, {}};
  return {
      ResumeSource::FullCopy, 0,
      "neither the backlog nor the write log holds record " + std::to_string(next) + " any more"};
}

}  // namespace kord::replication
