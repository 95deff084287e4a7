// The replica's reader of the replication stream, on arbitrary bytes from a "primary".
//
// The first input byte chooses the start: with its low bit set, the reader has already
// received a full copy (so records and heartbeats are explored); otherwise it waits for the
// primary's first answer. Its next two bits are the term the reader follows (0 to 3), so that
// messages of older terms are refused. The rest is fed in pieces whose sizes come from the
// input too. Properties checked besides the sanitizers':
//   - consume never claims more bytes than it was given, and stops for good at a fault;
//   - the applied position only moves forward, and the saved position never claims more than
//     was applied, nor a term older than the one followed once anything was applied.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coredb/htable.h"
#include "logging/log.h"
#include "replication/applier.h"
#include "replication/stream.h"
#include "support/check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kord::logging::init("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace r = kord::replication;
  if (size < 2) return 0;
  kord::coredb::Coremap table;
  // From nothing applied, so that a full copy (which may start anywhere) never moves it back.
  r::ReplicaPosition position{r::SavedPosition{5, 0}};
  std::atomic<std::uint64_t> primary_last{0};
  const std::uint64_t follows_term = (data[0] >> 1) & 3;
  r::StreamApplier applier{table, position, primary_last, "fuzz", follows_term};
  std::vector<char> in;
  if ((data[0] & 1) != 0) {
    r::append_resume(in, r::Start{follows_term, 5, 1});
    FUZZ_CHECK(applier.consume(in) == in.size());
    in.clear();
  }
  const std::size_t step = 1 + data[1] % 64;
  std::uint64_t applied = applier.applied();
  for (std::size_t at = 2; at < size; at += step) {
    const std::size_t n = std::min(step, size - at);
    in.insert(in.end(), reinterpret_cast<const char*>(data + at),
              reinterpret_cast<const char*>(data + at + n));
    auto used = applier.consume(in);
    if (!used) break;
    FUZZ_CHECK(*used <= in.size());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*used));
    FUZZ_CHECK(applier.applied() >= applied);
    applied = applier.applied();
    if (auto claim = position.claim()) {
      FUZZ_CHECK(claim->applied <= applied);
      if (claim->applied > 0) FUZZ_CHECK(claim->term >= follows_term);
    }
  }
  return 0;
}
