// Call-stack capture and symbolisation over glibc's backtrace functions; contracts in call_stack.h.
#include "platform/base/call_stack.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace platform {

// Splits stack traces into two steps: one walks the calling thread's stack into plain integers,
// the other has glibc turn such integers into text, so the naming can wait until the text is
// wanted.
std::vector<uintptr_t> captureCallStack(size_t maxFrames) {
  std::vector<void*> frames(maxFrames);
  const int count = maxFrames == 0 ? 0 : ::backtrace(frames.data(), static_cast<int>(maxFrames));
  std::vector<uintptr_t> addresses;
  addresses.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  for (int i = 0; i < count; ++i) addresses.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return addresses;
}

// With 10 addresses and a skip of 2, entries 2 to 9 are named; a skip of 10 or more returns before
// glibc is called.
std::vector<std::string> symbolizeCallStack(const std::vector<uintptr_t>& addresses, size_t skip) {
  if (addresses.size() <= skip) return {};
  std::vector<void*> frames;
  frames.reserve(addresses.size() - skip);
  for (size_t i = skip; i < addresses.size(); ++i) frames.push_back(reinterpret_cast<void*>(addresses[i]));
  // One malloc'd block holding the array and its strings.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), static_cast<int>(frames.size())),
                                                       &std::free);
  // Null means glibc could not allocate the block.
  if (!symbols) return {};
  std::vector<std::string> lines;
  lines.reserve(frames.size());
  // Copies each string, because the block holding them is freed on return.
  for (size_t i = 0; i < frames.size(); ++i) lines.emplace_back(symbols.get()[i] ? symbols.get()[i] : "");
  return lines;
}

}  // namespace platform
