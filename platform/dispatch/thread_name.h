// Names of threads, as crash reports and diagnostics show them. Process figures are in
// process_info.h.
#pragma once

#include <string>

namespace platform {

/// Names the calling thread. The name is kept for `currentThreadName` (up to 255 bytes, cut before
/// a character that would not fit whole; nothing is allocated); the kernel's copy (what debuggers
/// and /proc show) is cut to its 15-byte limit.
void setCurrentThreadName(const std::string& name);

/// The name given to the calling thread with `setCurrentThreadName`, or "" when it has none.
[[nodiscard]] std::string currentThreadName();

/// True on the process's main thread (the thread whose id is the process id).
[[nodiscard]] bool isMainThread();

}  // namespace platform
