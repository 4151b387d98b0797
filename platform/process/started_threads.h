// Threads a library starts for itself (a decoder's worker pool), counted by the kernel rather than
// taken on the library's word: a pool that could not start a thread may still answer success, and
// work handed to a thread that never started is waited for without an end.
#pragma once

#include <functional>

namespace platform {

/// Calls `start`, which starts threads of its own on the calling thread (pthread_create and the
/// like), and returns how many of the threads it started are running once it has returned. The
/// count is the kernel's (the process's tasks), attributed by name: the calling thread carries a
/// name no other thread has while `start` runs, each thread it starts takes that name with it, and
/// those are counted and then named `name` (the kernel's 15 bytes of it). Threads other threads
/// start meanwhile keep their own creators' names and are not counted; nothing need be serialised.
/// The calling thread's own name is back as it was when this returns, `start` thrown through
/// included. 0 when the process's tasks cannot be read (no /proc, no memory to read it): what
/// cannot be counted is not relied on.
[[nodiscard]] unsigned countStartedThreads(const std::function<void()>& start, const char* name);

}  // namespace platform
