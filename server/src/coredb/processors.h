#pragma once
// The number of processors this process may run on.

namespace kord::coredb {

// The processors in the calling thread's CPU affinity mask (what `taskset` or a container's
// cpuset allows), not the machine's core count; at least 1. Falls back to the machine's count
// when the mask cannot be read. Sizes the runtime's worker threads and the table's shards.
// Thread-safe; reads the mask on every call.
unsigned available_processors() noexcept;

}  // namespace kord::coredb
