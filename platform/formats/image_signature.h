// The image formats this system reads, one row each (kImageFormats), and the format an image
// announces in its first bytes: the one sniffer of image signatures, for every reader that picks
// a decoder, a reader of its fields or a type identifier from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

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

/// Each format's whole signature: PNG's eight bytes, JPEG's start of image and the next marker's
/// first byte, "GIF87a" or "GIF89a", "RIFF" with "WEBP" after the chunk's size, a HEIF file type
/// box ("ftyp" and a HEIF major brand, isHEIFBrand), a TIFF header ("II*\0" or "MM\0*"), and a
/// BMP file header ("BM", its reserved words zero and the size of an info header it can have:
/// 12, 40, 52, 56, 64, 108 or 124).
namespace signatures {
inline bool png(const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return size >= sizeof kPNG && std::memcmp(bytes, kPNG, sizeof kPNG) == 0;
}
inline bool jpeg(const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kJPEG[] = {0xFF, 0xD8, 0xFF};
  return size >= sizeof kJPEG && std::memcmp(bytes, kJPEG, sizeof kJPEG) == 0;
}
inline bool gif(const uint8_t* bytes, size_t size) {
  return size >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0);
}
inline bool webp(const uint8_t* bytes, size_t size) {
  return size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0;
}
inline bool heif(const uint8_t* bytes, size_t size) {
  return size >= 12 && std::memcmp(bytes + 4, "ftyp", 4) == 0 && isHEIFBrand(bytes + 8);
}
inline bool tiff(const uint8_t* bytes, size_t size) {
  return size >= 4 && (std::memcmp(bytes, "II*\0", 4) == 0 || std::memcmp(bytes, "MM\0*", 4) == 0);
}
inline bool bmp(const uint8_t* bytes, size_t size) {
  if (size < 18 || bytes[0] != 'B' || bytes[1] != 'M' || bytes[6] != 0 || bytes[7] != 0 || bytes[8] != 0 ||
      bytes[9] != 0 || bytes[15] != 0 || bytes[16] != 0 || bytes[17] != 0) {
    return false;
  }
  switch (bytes[14]) {
    case 12: case 40: case 52: case 56: case 64: case 108: case 124: return true;
    default: return false;
  }
}
}  // namespace signatures

/// One image format this system reads.
struct ImageFormatRow {
  ImageSignature signature;
  /// As messages name it: "PNG".
  const char* name;
  /// Its uniform type identifier, conforming to "public.image" in the type tree of shared items
  /// (platform/extensions), through `familyTypeIdentifier` when it has one.
  const char* typeIdentifier;
  /// The broader type of its family, between its own and "public.image" ("public.heif" above
  /// "public.heic"), under which a share may offer it too; null for none.
  const char* familyTypeIdentifier;
  /// Whether a notification shows an attachment of it as it is; one of another format is written
  /// as PNG first.
  bool attachedAsItIs;
  /// Whether its first bytes are its signature.
  bool (*matches)(const uint8_t* bytes, size_t size);
};

/// The formats this system reads, one row each, in the order messages name them: the one list of
/// them. Everything that lists formats is made from it or checked against it when it is compiled:
/// the sniffer below, the decoders' table (platform/images/image_decoders.cpp, one row each in
/// this order) with the headers' reader it serves (image_metadata.h), the type tree of shared
/// items (platform/extensions/item_provider.cpp), attachments' type identifiers, the programs'
/// words for a file that is none of them (imageFormatNames), and, read from this list's lines, the
/// format fuzz targets (tests/platform/images/CMakeLists.txt, scripts/fuzz.sh) and the layering
/// check's step of the format decoders (<format>_* files). Adding a format is its decoder's files,
/// a row here and in the decoders' table, its picture in tests/platform/images/format_pictures.h
/// and its fuzz seeds in corpus/<format>_decode_fuzz/.
inline constexpr ImageFormatRow kImageFormats[] = {
    {ImageSignature::png, "PNG", "public.png", nullptr, true, signatures::png},
    {ImageSignature::jpeg, "JPEG", "public.jpeg", nullptr, true, signatures::jpeg},
    {ImageSignature::webp, "WebP", "org.webmproject.webp", nullptr, true, signatures::webp},
    {ImageSignature::heif, "HEIF", "public.heic", "public.heif", false, signatures::heif},
    {ImageSignature::gif, "GIF", "com.compuserve.gif", nullptr, true, signatures::gif},
    {ImageSignature::tiff, "TIFF", "public.tiff", nullptr, false, signatures::tiff},
    {ImageSignature::bmp, "BMP", "com.microsoft.bmp", nullptr, false, signatures::bmp},
};

/// The row of `signature`; null for none.
[[nodiscard]] inline const ImageFormatRow* imageFormatRow(ImageSignature signature) {
  for (const ImageFormatRow& row : kImageFormats) {
    if (row.signature == signature) return &row;
  }
  return nullptr;
}

/// The format whose signature the bytes start with (kImageSignatureBytes tell every one); none
/// for bytes of no format above.
[[nodiscard]] inline ImageSignature imageSignatureOf(const uint8_t* bytes, size_t size) {
  for (const ImageFormatRow& row : kImageFormats) {
    if (row.matches(bytes, size)) return row.signature;
  }
  return ImageSignature::none;
}

/// The formats' names as a sentence lists them: "PNG, JPEG, WebP, HEIF, GIF, TIFF or BMP".
[[nodiscard]] inline std::string imageFormatNames() {
  std::string names;
  const size_t count = std::size(kImageFormats);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) names += i + 1 == count ? " or " : ", ";
    names += kImageFormats[i].name;
  }
  return names;
}

}  // namespace platform
