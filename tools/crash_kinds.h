// The faults the crash tools make on purpose. Each tool calls `crashOfKind` from a named function
// of its own that debuggers must find in the crash's backtrace: the body is inlined into it.
#pragma once

#include <csignal>
#include <cstdlib>
#include <string_view>

// The tools crash on purpose so that their crash handler can be seen at work. In a build with
// AddressSanitizer its runtime reads these options and leaves the faults' signals to that handler;
// otherwise nothing calls this.
extern "C" [[gnu::used]] inline const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0";
}

namespace crash_kinds {

inline volatile int sink = 0;
inline volatile int depthLimit = 1 << 30;  // never reached: the stack ends first

[[gnu::noinline]] inline int overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth > depthLimit) return 0;
  return overflow(depth + 1) + frame[0];
}

/// "segv", "abort", "fpe", "ill", "trap" or "stack-overflow".
inline bool isCrashKind(std::string_view kind) {
  return kind == "segv" || kind == "abort" || kind == "fpe" || kind == "ill" || kind == "trap" ||
         kind == "stack-overflow";
}

/// Makes the fault; returns only for an unknown kind.
[[gnu::always_inline]] inline void crashOfKind(std::string_view kind) {
  if (kind == "segv") {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  } else if (kind == "abort") {
    std::abort();
  } else if (kind == "fpe") {
    volatile int dividend = 7, zero = 0;
    sink = dividend / zero;
  } else if (kind == "ill") {
    __builtin_trap();
  } else if (kind == "trap") {
    std::raise(SIGTRAP);
  } else if (kind == "stack-overflow") {
    sink = overflow(0);
  }
  sink = sink + 1;  // keeps the call from becoming a tail call
}

}  // namespace crash_kinds
