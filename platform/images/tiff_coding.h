// TIFF decoding through libtiff: the first directory (image) of the file, in strips or tiles, of
// 1 to 16 bits a sample: grey (and grey with alpha), palette, RGB (and RGB with alpha) and CMYK,
// its samples interleaved or (8 and 16 bits) each in a plane of its own; JPEG-compressed YCbCr
// comes out as RGB, as libjpeg converts it; 16-bit samples keep their high byte. Its ICC profile is
// kept with an RGB image (color_profile.h); a grey or CMYK image's profile of its own model
// converts its rows to sRGB as they are decoded, and CMYK without one is turned into RGB as a
// JPEG's inks are. A profile libtiff leaves out (over its allocation cap) is told on one line, its
// size read from the directory's entry.
//
// libtiff reads bytes in memory in place (mapped) and a file through client I/O as it goes (a strip
// or a tile at a time, into a buffer of its own counted with the decode: source_reader.h), never
// the file whole; every allocation it makes is capped at what the decode has (its open options),
// and the rows are converted (and handed to the driver's row
// filter) as libtiff decodes them a band at a time: one row of a striped file (a strip of each plane when
// the samples lie in planes of their own, each plane's rows read in order), one row of tiles of a
// tiled one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/images/decoded_image.h"
#include "platform/images/source_reader.h"

namespace platform {

/// The first directory's size; false when libtiff cannot read it.
[[nodiscard]] bool readTIFFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height);

/// The most bytes of a camera model readTIFFFileMetadata hands on (as the file has them: the
/// headers' reader makes them UTF-8 and cuts them to its own bound).
inline constexpr size_t kTIFFMaxModelBytes = 1024;

/// The first directory's size, its orientation and its camera model's bytes (up to kTIFFMaxModelBytes),
/// read by libtiff from `file` where the directory lies (libtiff writes it after the rows), never
/// the file whole; false when libtiff cannot read it. The file is left anywhere.
[[nodiscard]] bool readTIFFFileMetadata(std::FILE* file, uint32_t& width, uint32_t& height, ExifFields& exif);

/// The first image of the TIFF `reader` reads (bytes in memory, or a file read as it decodes),
/// given as a header and rows (PictureRows: the driver chooses the size and checks the bounds
/// before any row is decoded), libtiff's allocations capped at `bounds.maxBytes`. Null when the
/// codec library is missing.
[[nodiscard]] std::unique_ptr<PictureRows> openTIFFRows(SourceReader& reader, const DecodeBounds& bounds);

}  // namespace platform
