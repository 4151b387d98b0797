// The length of a run of ASCII bytes, shared by the UTF-8 checks (utf8.cpp) and the text class
// (string.cpp); not part of the platform's interface.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::detail {

/// The number of ASCII bytes from `i` on, 32 and then 8 bytes at a time: most texts are ASCII
/// throughout.
inline size_t asciiRunAt(std::string_view text, size_t i) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const size_t start = i;
  for (uint64_t w[4]; i + 32 <= text.size(); i += 32) {
    std::memcpy(w, text.data() + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
  }
  for (uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if ((word & kHigh) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i - start;
}

}  // namespace platform::detail
