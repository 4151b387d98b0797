// How the decoders' refusal lines word a byte count (and the image roads' own lines, so that they
// read alike), and the one wording of a refusal for size, wherever a layer refuses a file, a
// download or a share for its bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace platform {

/// `bytes` in megabytes with `decimals` decimals (one by default): "12.6 MB".
inline std::string megabytes(uint64_t bytes, int decimals = 1) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f MB", decimals, static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

/// The decimals that word `over` in megabytes as more than `bound`: one, or as many more (at most
/// six: a byte's) as it takes for the two to read apart ("10.02 MB, over ... 10.00 MB", never
/// "10.0 MB, over ... 10.0 MB").
inline int megabyteDecimalsApart(uint64_t over, uint64_t bound) {
  int decimals = 1;
  while (decimals < 6 && over != bound && megabytes(over, decimals) == megabytes(bound, decimals)) ++decimals;
  return decimals;
}

/// The bound a size is refused for.
enum class SizeBound {
  /// The most bytes a download takes (a URL session's cap).
  downloadCap,
  /// The most bytes of one shared item kept.
  shareCap,
  /// The most bytes of a file whose decoder reads it whole first (a WebP's: 4 bytes a pixel of the
  /// pixel bound), its bytes then held beside the decode, within the decode bound.
  wholeFile,
};

/// A refusal for size, as every layer words one: "34.0 MB, over the download cap of 32.0 MB",
/// "5.2 MB, over the whole-file bound of 4.0 MB". A size not known (a body of no announced length,
/// cut at the cap): "over the download cap of 32.0 MB".
inline std::string sizeRefusal(std::optional<uint64_t> size, uint64_t bound, SizeBound which) {
  const char* name = which == SizeBound::downloadCap ? "download cap"
                     : which == SizeBound::shareCap  ? "share cap"
                                                     : "whole-file bound";
  const int decimals = size ? megabyteDecimalsApart(*size, bound) : 1;
  std::string line = size ? megabytes(*size, decimals) + ", over the " : "over the ";
  line += std::string(name) + " of " + megabytes(bound, decimals);
  return line;
}

/// The same after what is refused (a file or a URL): "<what>: 34.0 MB, over the share cap of 32.0 MB".
inline std::string sizeRefusal(const std::string& what, std::optional<uint64_t> size, uint64_t bound, SizeBound which) {
  return what + ": " + sizeRefusal(size, bound, which);
}

}  // namespace platform
