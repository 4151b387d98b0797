// The format an image announces in its first bytes: the one sniffer of image signatures, for
// every reader that picks a decoder, a reader of its fields or a type identifier from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

enum class ImageSignature { none, png, jpeg, gif, webp };

/// The bytes a reader needs from the file's start to tell every signature below.
inline constexpr size_t kImageSignatureBytes = 12;

/// The whole signature of each: PNG's eight bytes, JPEG's start of image and the next marker's
/// first byte, "GIF87a" or "GIF89a", and "RIFF" with "WEBP" after the chunk's size.
[[nodiscard]] inline ImageSignature imageSignatureOf(const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr uint8_t kJPEG[] = {0xFF, 0xD8, 0xFF};
  if (size >= sizeof kPNG && std::memcmp(bytes, kPNG, sizeof kPNG) == 0) return ImageSignature::png;
  if (size >= sizeof kJPEG && std::memcmp(bytes, kJPEG, sizeof kJPEG) == 0) return ImageSignature::jpeg;
  if (size >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0))
    return ImageSignature::gif;
  if (size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0)
    return ImageSignature::webp;
  return ImageSignature::none;
}

}  // namespace platform
