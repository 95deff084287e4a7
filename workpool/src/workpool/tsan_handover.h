#pragma once
// Tells ThreadSanitizer about an ordering that a library provides where it cannot see it.
//
// Debian's libtbb is built without ThreadSanitizer, so the synchronisation with which
// tbb::parallel_for hands its ranges to its threads, and waits for them before it returns,
// happens out of its sight: every write the caller made before the call and then read in a
// body (or made in a body and read after the call) would look like a race. The caller marks
// the hand-over with release before the call and acquire after it, each body with acquire at
// its start and release at its end, all on one address; outside a ThreadSanitizer build the
// marks are empty.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace workpool::detail {

#if defined(__SANITIZE_THREAD__)
inline void tsan_acquire(void* at) noexcept { __tsan_acquire(at); }
inline void tsan_release(void* at) noexcept { __tsan_release(at); }
#else
inline void tsan_acquire(void*) noexcept {}
inline void tsan_release(void*) noexcept {}
#endif

}  // namespace workpool::detail
