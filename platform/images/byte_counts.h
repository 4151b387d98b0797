// How the decoders' refusal lines word a byte count (and the image roads' own lines, so that they
// read alike).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

/// `bytes` in megabytes with one decimal: "12.6 MB".
inline std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace platform
