// What an image file says about itself before any pixel is decoded: the format, the pixel size
// and the EXIF fields this system reads (orientation, camera model). One bounded reader for
// JPEG (SOF and the APP1 "Exif" block, its header's segments walked as its decoder walks them:
// jpeg_segments.h), PNG (IHDR and eXIf) and WebP (VP8/VP8L/VP8X and EXIF);
// HEIF (its boxes: the primary image's size as displayed, its own rotation applied, and its Exif
// item, whose orientation counts only where no rotation or mirroring of its own is given), GIF (the logical screen), TIFF (its first
// directory, whose IFD0 fields are read as EXIF's) and BMP (its headers) come from their decoders.
// Each format's readers are its row of the decoders' table (image_decoders.h); the orientation is
// read by one function for every road (namedOrientation), which the driver turns pictures by.
//
// What holds for bytes from outside (a shared file):
// - Every length, offset and count is checked against the bytes at hand before it is used; a
//   block that does not fit ends the walk (what was read so far stands) and never reads past it.
// - EXIF: only IFD0 of the TIFF block is read (no IFD chain is followed, so no loop can form),
//   at most kMaxIFDEntries entries, and a camera model of at most kMaxModelBytes bytes.
// - An orientation outside 1 to 8 counts as none.
// - Text (the camera model) leaves the reader as valid UTF-8 (see metadataTextAsUTF8): EXIF
//   says ASCII, cameras write Latin-1 or UTF-8, and a cut may fall inside a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/formats/image_signature.h"
#include "platform/images/decoded_image.h"

namespace platform {

inline constexpr size_t kMaxIFDEntries = 256;
inline constexpr size_t kMaxModelBytes = 256;

/// Text from image metadata or handed over with a share as valid UTF-8 of at most `maxBytes`
/// bytes, for everything that ends up in JSON or another UTF-8 format:
///
///   bytes                                                  result
///   well-formed UTF-8                                      unchanged
///   not UTF-8, no well-formed multi-byte UTF-8 character   read as Latin-1 (each byte its code
///   and no byte 0x80 to 0x9F among them                    point)
///   anything else                                          UTF-8, each byte that is not part of
///                                                          a well-formed character as U+FFFD
///
/// A result longer than `maxBytes` is cut before the first character that does not fit whole.
/// The choice between Latin-1 and U+FFFD looks at all of `bytes`, also beyond the cut.
[[nodiscard]] std::string metadataTextAsUTF8(std::string_view bytes, size_t maxBytes = SIZE_MAX);

/// The IFD0 fields of a TIFF block ("II*\0" or "MM\0*" first); nullopt when it is no TIFF block.
[[nodiscard]] std::optional<ExifFields> readExifTIFF(const uint8_t* bytes, size_t size);

/// The headers' readers of the formats' rows (image_decoders.h), each given bytes of its format
/// (by signature): the size and the EXIF fields into `out`, what was read so far standing where
/// a block does not fit.
void readPNGHeader(const uint8_t* bytes, size_t size, ImageMetadata& out);
void readJPEGHeader(const uint8_t* bytes, size_t size, ImageMetadata& out);
void readWebPHeader(const uint8_t* bytes, size_t size, ImageMetadata& out);
void readHEIFHeader(const uint8_t* bytes, size_t size, ImageMetadata& out);
void readGIFHeader(const uint8_t* bytes, size_t size, ImageMetadata& out);
void readTIFFHeader(const uint8_t* bytes, size_t size, ImageMetadata& out);
void readBMPHeader(const uint8_t* bytes, size_t size, ImageMetadata& out);

/// The orientation readers of the formats' rows, each given a source of its format, in memory or a
/// file (read by seeks, its position left anywhere): the orientation (1 to 8) the file names where
/// its format keeps it, nullopt for none. A JPEG's first APP1 "Exif" block; a PNG's first eXIf
/// chunk, wherever it lies before IEND (its chunks walked by their lengths, never read); a WebP's
/// EXIF chunk; a TIFF's tag in its first directory, wherever that lies; a HEIF's Exif item where
/// the image's own 'irot' and 'imir' (which its decoder applies) do not say how it is turned; none
/// for GIF and BMP. Walks are bounded in chunks and in the block's bytes.
std::optional<uint32_t> readJPEGOrientation(const EncodedSource& source);
std::optional<uint32_t> readPNGOrientation(const EncodedSource& source);
std::optional<uint32_t> readWebPOrientation(const EncodedSource& source);
std::optional<uint32_t> readHEIFOrientation(const EncodedSource& source);
std::optional<uint32_t> readTIFFOrientation(const EncodedSource& source);
std::optional<uint32_t> readNoOrientation(const EncodedSource& source);

/// The orientation (EXIF 1 to 8) the image of `source` names, for every road and every format:
/// the one reading of it (its format's row, image_decoders.h), which every decode that turns a
/// picture upright (image.h) and the headers' reader below give. 1 when it names none; for a file,
/// 0 when it cannot be read, and the file is left at its start.
[[nodiscard]] uint32_t namedOrientation(const EncodedSource& source);

/// The format by signature, the size and the EXIF fields, read by the format's row
/// (image_decoders.h); nullopt when the bytes are of none of the formats of kImageFormats.
[[nodiscard]] std::optional<ImageMetadata> readImageMetadata(const uint8_t* bytes, size_t size);

/// A JPEG's size and EXIF fields as readImageMetadata gives them, its markers walked in `file`
/// (seeking from its start; its position is left anywhere): for a file whose frame header lies
/// past the bytes read of it first (large metadata blocks, a colour profile of many markers, before
/// it). nullopt when the file does not start as a JPEG.
[[nodiscard]] std::optional<ImageMetadata> readJPEGMetadata(std::FILE* file);

/// readImageMetadata of the file `file`, read no further than its headers: its first
/// kFileHeadBytes, then a JPEG's markers walked in the file (readJPEGMetadata) or a HEIF's 'meta'
/// box read (readHEIFFileSize), a TIFF's directory read where it lies, or the headers of a format
/// whose decoder reads its file as it goes read as that decoder reads them, when its size lies past
/// them; a file whose decoder reads bytes (a WebP) is read whole when at most `maxWholeBytes`. The
/// file is left at its start (a size of 0 when it cannot be); a HEIF whose layout is refused (over
/// its bounds of items and tiles, damaged) is refused into `refusal` (when given: readHEIFFileSize).
/// nullopt when the file is of none of the formats or cannot be read.
[[nodiscard]] std::optional<ImageMetadata> readImageMetadata(std::FILE* file, uint64_t maxWholeBytes,
                                                             PictureRefusal* refusal = nullptr);
/// The bytes readImageMetadata reads first from a file: a camera's JPEG puts its frame header after
/// its EXIF block (at most 64 KB).
inline constexpr size_t kFileHeadBytes = 128 * 1024;

}  // namespace platform
