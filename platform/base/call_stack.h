// Call stacks of the current thread: capturing return addresses and turning them into text. The
// one file that includes <execinfo.h> is call_stack.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

/// Up to `maxFrames` return addresses of the calling thread, innermost first (this function's
/// own frame included). Empty when the stack cannot be walked.
[[nodiscard]] std::vector<uintptr_t> captureCallStack(size_t maxFrames);

/// One line of text per address ("<module>(<symbol>+<offset>) [<address>]" as the system writes
/// it), the first `skip` addresses left out. Empty when symbolisation fails.
[[nodiscard]] std::vector<std::string> symbolizeCallStack(const std::vector<uintptr_t>& addresses, size_t skip);

}  // namespace platform
