// Alternate signal stacks, so that a crash handler still runs when a thread has overflowed its
// own stack.
#pragma once

namespace platform::crashclient {

/// Gives the calling thread an alternate signal stack unless it has one; the stack is freed when
/// the thread ends. Safe to call more than once per thread.
void ensureAlternateSignalStack();

}  // namespace platform::crashclient
