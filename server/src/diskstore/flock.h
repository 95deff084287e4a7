#pragma once
// Advisory whole-file locks on an open descriptor (flock). Thread-safe; the lock belongs to
// the open file description, so two opens of one file in one process also exclude each other.

namespace kord::diskstore {

// Takes an exclusive lock without waiting. 0 on success, the errno value on failure
// (EWOULDBLOCK when another description holds it), 9 (EBADF) for a negative fd without asking
// the kernel.
int try_lock_exclusive(int fd);

// Releases the lock. 0, the errno value, or 9 for a negative fd.
int unlock(int fd);

}  // namespace kord::diskstore
