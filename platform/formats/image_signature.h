// The format an image announces in its first bytes: the one sniffer of image signatures, for
// every reader that picks a decoder, a reader of its fields or a type identifier from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

enum class ImageSignature { none, png, jpeg, gif, webp, heif, tiff, bmp };

/// The bytes a reader needs from the file's start to tell every signature below.
inline constexpr size_t kImageSignatureBytes = 18;

/// The HEIF brands (ISO/IEC 23008-12) of a file type box whose images are HEVC coded: the still
/// image and sequence brands of HEVC, and the general image brands an HEVC file names first.
[[nodiscard]] inline bool isHEIFBrand(const uint8_t* brand) {
  for (const char* known : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"}) {
    if (std::memcmp(brand, known, 4) == 0) return true;
  }
  return false;
}

/// The whole signature of each: PNG's eight bytes, JPEG's start of image and the next marker's
/// first byte, "GIF87a" or "GIF89a", "RIFF" with "WEBP" after the chunk's size, a HEIF file type
/// box ("ftyp" and a HEIF major brand, isHEIFBrand), a TIFF header ("II*\0" or "MM\0*"), and a
/// BMP file header ("BM", its reserved words zero and the size of an info header it can have:
/// 12, 40, 52, 56, 64, 108 or 124).
[[nodiscard]] inline ImageSignature imageSignatureOf(const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr uint8_t kJPEG[] = {0xFF, 0xD8, 0xFF};
  if (size >= sizeof kPNG && std::memcmp(bytes, kPNG, sizeof kPNG) == 0) return ImageSignature::png;
  if (size >= sizeof kJPEG && std::memcmp(bytes, kJPEG, sizeof kJPEG) == 0) return ImageSignature::jpeg;
  if (size >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0))
    return ImageSignature::gif;
  if (size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0)
    return ImageSignature::webp;
  if (size >= 12 && std::memcmp(bytes + 4, "ftyp", 4) == 0 && isHEIFBrand(bytes + 8)) return ImageSignature::heif;
  if (size >= 4 && (std::memcmp(bytes, "II*\0", 4) == 0 || std::memcmp(bytes, "MM\0*", 4) == 0))
    return ImageSignature::tiff;
  if (size >= 18 && bytes[0] == 'B' && bytes[1] == 'M' && bytes[6] == 0 && bytes[7] == 0 && bytes[8] == 0 &&
      bytes[9] == 0 && bytes[15] == 0 && bytes[16] == 0 && bytes[17] == 0) {
    switch (bytes[14]) {
      case 12: case 40: case 52: case 56: case 64: case 108: case 124: return ImageSignature::bmp;
      default: break;
    }
  }
  return ImageSignature::none;
}

}  // namespace platform
