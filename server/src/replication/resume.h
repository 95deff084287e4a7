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
#include <utility>

#include "replication/backlog.h"
#include "replication/stream.h"

namespace kord::replication {

// True when this primary's record at the replica's position was written in the term the
// replica says its own was: within one term only one primary issues numbers, so the records
// up to there are the same on both. The replica's record is this primary's own when it is of
// this primary's term; below the first number this primary issued it must be of the term of
// the records this primary had before.
inline bool vouches_for(const TermLine& line, const Hello& hello) {
  if (hello.term == line.term) return true;
  return hello.applied < line.first && hello.term == line.before;
}

// For a replica this primary does not vouch for: the last of its records that are this
// primary's too, when that is known. A replica of the records before this primary's term went
// on past them (it was the old primary, or followed it): the lines part at the first number
// this primary issued.
inline std::optional<std::uint64_t> agreed_with(const TermLine& line, const Hello& hello) {
  if (hello.applied != 0 && hello.applied >= line.first && hello.term == line.before &&
      hello.term != line.term) {
    return line.first - 1;
  }
  return std::nullopt;
}

// Where a replica that said `hello` goes on when only the backlog is asked: the first record to
// send it, or empty for a full copy. It resumes only on this primary's history (`history`), from
// a position no later than what was issued (`next_seq` is the first number not drawn) that this
// primary vouches for (`line`), when `held(n)` says the backlog still has record n.
template <typename Held>
std::optional<std::uint64_t> resume_point(const Hello& hello, std::uint64_t history,
                                          std::uint64_t next_seq, const TermLine& line,
                                          Held&& held) {
  if (hello.history != history || hello.applied >= next_seq) return std::nullopt;
  if (hello.applied != 0 && !vouches_for(line, hello)) return std::nullopt;
  if (!held(hello.applied + 1)) return std::nullopt;
  return hello.applied + 1;
}
// The same for a primary that issues every number in term 0.
template <typename Held>
std::optional<std::uint64_t> resume_point(const Hello& hello, std::uint64_t history,
                                          std::uint64_t next_seq, Held&& held) {
  return resume_point(hello, history, next_seq, TermLine{}, std::forward<Held>(held));
}

enum class ResumeSource { Backlog, Segments, FullCopy };

struct ResumePlan {
  ResumeSource source = ResumeSource::FullCopy;
  std::uint64_t next = 0;  // the first record to send, unless FullCopy
  std::string why;         // FullCopy: why it cannot resume
  bool operator==(const ResumePlan&) const = default;
};

// `in_backlog(n)` / `in_segments(n)`: that source gives every record from n on. `line`: the
// terms of this primary's records (see vouches_for).
template <typename InBacklog, typename InSegments>
ResumePlan plan_resume(const Hello& hello, std::uint64_t history, std::uint64_t next_seq,
                       const TermLine& line, InBacklog&& in_backlog, InSegments&& in_segments) {
  if (hello.history == 0) return {ResumeSource::FullCopy, 0, "it has no position yet"};
  if (hello.history != history) {
    return {ResumeSource::FullCopy, 0, "it follows another history"};
  }
  if (hello.applied >= next_seq) {
    return {ResumeSource::FullCopy, 0,
            "it is ahead of this primary: it holds record " + std::to_string(hello.applied) +
                ", the last one issued here is " + std::to_string(next_seq - 1)};
  }
  if (hello.applied != 0 && !vouches_for(line, hello)) {
    return {ResumeSource::FullCopy, 0,
            "its record " + std::to_string(hello.applied) + " is of term " +
                std::to_string(hello.term) + ", which this primary (term " +
                std::to_string(line.term) + ") does not have as such"};
  }
  if (auto point = resume_point(hello, history, next_seq, line, in_backlog)) {
    return {ResumeSource::Backlog, *point, {}};
  }
  const std::uint64_t next = hello.applied + 1;
  if (in_segments(next)) return {ResumeSource::Segments, next, {}};
  return {
      ResumeSource::FullCopy, 0,
      "neither the backlog nor the write log holds record " + std::to_string(next) + " any more"};
}

// The same for a primary that issues every number in term 0.
template <typename InBacklog, typename InSegments>
ResumePlan plan_resume(const Hello& hello, std::uint64_t history, std::uint64_t next_seq,
                       InBacklog&& in_backlog, InSegments&& in_segments) {
  return plan_resume(hello, history, next_seq, TermLine{}, std::forward<InBacklog>(in_backlog),
                     std::forward<InSegments>(in_segments));
}

}  // namespace kord::replication
