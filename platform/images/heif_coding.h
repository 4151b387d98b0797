// HEIF decoding (the photos a phone's camera writes: HEVC pictures, one or a grid of tiles):
// the primary image turned upright by its own transformations (rotation, mirroring), at 8 bits a
// channel, with its colour profile (color_profile.h): an ICC profile as the file has it, or one
// made from the file's nclx description (its primaries and transfer curve) when that is not sRGB.
//
// The file's 'meta' box is read here first (its items, their locations and properties): a file of
// more items than kHEIFMaxItems, or a grid of more tiles than kHEIFMaxTiles, is refused before
// any picture or libheif reads it. An image of one HEVC picture (its alpha plane, when it has one, a
// picture of its own decoded beside it), or a grid of them without alpha, only turned or mirrored,
// is decoded by libde265 straight from the file's bytes (the file is
// never held whole: a file's pictures are read as each is decoded): one picture's rows, of 8 or
// more bits a sample, are converted to RGB by the file's YCbCr matrix and range as they leave the
// decoder, upright (a turned picture's rows gathered from its planes, which are held whole); a
// grid's tiles are decoded a band (one row of tiles) at a time, each copied into the band at 8
// bits a sample and let go, and the band's rows converted once it is in, as coded: the driver's row
// filter (ScaledBitmap, row_scaler.h) writes them turned, so neither the picture nor a turned copy
// is held whole. Anything else (a grid's alpha plane, a crop, an overlay) is made whole by libheif
// through the same libde265 decoder and converted to RGB (kHEIFDecoderBytesPerPixel), deeper
// planes (a 10-bit alpha among them) rounded at their own depths; its turns are taken out of a
// copy of the file it reads (libheif mirrors no picture deeper than 8 bits) and its rows given
// upright. Every layout has one geometry rule: an 'ispe' (of a picture, a grid or a grid's tile)
// that is the coded size turned a quarter is read as the picture coded, any other disagreement
// refused naming both sizes. What either road holds is reckoned from the
// headers and checked against the decode's bounds before anything is decoded, so a program whose
// memory cannot hold a large photo refuses it with one line naming the bound; one that fits only
// without libde265's sample-adaptive-offset filter (and the copy of a plane the filter takes) is
// decoded without it, told on one line. The colour profile is given its room by the driver
// (decodePicture), beside what the decode holds at its most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/images/decoded_image.h"
#include "platform/images/source_reader.h"

namespace platform {

/// What libheif's road holds a pixel of a HEIF image of 8-bit samples, at its peak (libde265's
/// picture, then libheif's planes as it converts them); deeper samples take two bytes each
/// (kHEIFDeepDecoderBytesPerPixel), an alpha plane is a second picture
/// (kHEIFAlphaDecoderBytesPerPixel).
inline constexpr uint64_t kHEIFDecoderBytesPerPixel = 5;
inline constexpr uint64_t kHEIFDeepDecoderBytesPerPixel = 9;
inline constexpr uint64_t kHEIFAlphaDecoderBytesPerPixel = 4;
/// What libde265 holds a pixel of a picture besides its planes and its filter's copy (its tables
/// of each block's modes, motion and filtering), in sixteenths of a byte (measured: 1.03 bytes a
/// pixel of a 12-megapixel photo); and whatever the picture.
inline constexpr uint64_t kHEIFBlockDataSixteenthsPerPixel = 17;
inline constexpr uint64_t kHEIFPictureFixedBytes = 256u << 10;
/// ... of which a grid's tile, decoded after the others through one decoder, takes (measured with
/// the counting allocator: 40 to 80 KB whatever the tile's size, 64 x 64 to 256 x 256).
inline constexpr uint64_t kHEIFTileFixedBytes = 96u << 10;
/// The most worker threads libde265 decodes one picture on (the driver's one cap,
/// DecodeBounds::kMostDecodeThreads); what
/// each holds of its own (its stack as it runs); and what libde265 holds for each row of coding
/// tree blocks it hands them (its decoding context of the row: measured 19 KB).
inline constexpr unsigned kHEIFMostDecodeThreads = DecodeBounds::kMostDecodeThreads;
inline constexpr uint64_t kHEIFDecodeThreadBytes = 256u << 10;
inline constexpr uint64_t kHEIFDecodeRowBytes = 20u << 10;
/// What libde265 (and libheif, on its road) hold besides, whatever the picture: their tables.
inline constexpr uint64_t kHEIFDecoderFixedBytes = 512u << 10;
/// What libheif's road holds for each byte of the file: libheif's copies of the coded pictures
/// as it hands them to libde265, and libde265's own.
inline constexpr uint64_t kHEIFDecoderBytesPerFileByte = 3;
/// The most items a file may have (a phone's photo has some 50: its tiles, a thumbnail, Exif),
/// the most extents their locations may list in all (one an item, mostly), and the most tiles of
/// a grid (a 16384-pixel side in tiles of 512).
inline constexpr uint32_t kHEIFMaxItems = 2048;
inline constexpr uint32_t kHEIFMaxExtents = kHEIFMaxItems * 4;
inline constexpr uint32_t kHEIFMaxTiles = 1024;
/// What one picture's decoder is handed, besides its slice segments' bytes (each of its units is
/// read, those it is not handed skipped unread): the most parameter sets (as many as HEVC numbers:
/// 16 video, 16 sequence and 64 picture parameter sets) and their bytes, and the most slice
/// segments (HEVC's most for a picture at its highest level, 6.2).
inline constexpr uint32_t kHEIFMaxParameterSets = 96;
inline constexpr uint64_t kHEIFMaxParameterSetBytes = 64u << 10;
inline constexpr uint32_t kHEIFMaxSliceSegments = 600;
/// What libde265 holds of each unit it is handed besides the unit's bytes (its record of it).
inline constexpr uint64_t kHEIFUnitRecordBytes = 160;
/// The most NAL units read for an image's pictures in all, those skipped among them, and a grid's
/// tiles that share their bytes each counted: 256 for each tile of the largest grid, where a
/// camera's picture has a few (its slice segments, an SEI or two). A file of more is no camera's:
/// refused before any is decoded, as its units would cost a file's own reader (which holds it
/// whole) memory and work for nothing.
inline constexpr uint64_t kHEIFMaxUnitsRead = 256 * kHEIFMaxTiles;
/// The largest 'meta' box read (the descriptions of the items, their colour profile among them: a
/// photo's take some KB).
inline constexpr uint64_t kHEIFMaxMetaBytes = 16u << 20;
/// The largest Exif item read.
inline constexpr uint64_t kHEIFMaxExifBytes = 1u << 20;
/// The longest side libheif is let read (its own limit on a file's declared size).
inline constexpr uint32_t kHEIFMaxSide = 16384;

/// The primary image's displayed size (its transformations applied); false when the bytes are no
/// HEIF file read here, or one over its bounds of items and tiles (its refusal made into `refusal`
/// when given: readLayout's, heif_boxes.h).
[[nodiscard]] bool readHEIFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height,
                                PictureRefusal* refusal = nullptr);

/// readHEIFSize of the HEIF file `file` (its position is left anywhere), its 'meta' box read; a
/// file over its bounds of items and tiles is refused into `refusal` (when given).
[[nodiscard]] bool readHEIFFileSize(std::FILE* file, uint32_t& width, uint32_t& height,
                                    PictureRefusal* refusal = nullptr);

/// The size (as shown) of the picture a decode of the HEIF file `file` covering `width` x `height`
/// (as shown) is made from: its smallest thumbnail item that covers it, else the primary image (its
/// position is left anywhere); false when it is no HEIF file read here.
[[nodiscard]] bool readHEIFFileCoveringSize(std::FILE* file, uint32_t width, uint32_t height, uint32_t& pictureWidth,
                                            uint32_t& pictureHeight);

/// The primary image's Exif item: its TIFF block ("II*\0" or "MM\0*" first; empty when there is
/// none), and whether the image's own transformations ('irot', 'imir') say how it is turned, so
/// that the block's orientation does not count.
struct HEIFExif {
  std::vector<uint8_t> block;
  bool oriented = false;
};
[[nodiscard]] HEIFExif readHEIFExif(const uint8_t* bytes, size_t size);

/// readHEIFExif of the HEIF file `file` (its position is left anywhere): its 'meta' box and the
/// Exif item's extents read where its locations say, wherever in the file they lie (the Exif item
/// of at most kHEIFMaxExifBytes).
[[nodiscard]] HEIFExif readHEIFFileExif(std::FILE* file);

/// Whether the primary image of the HEIF file whose first bytes are `bytes` is one HEVC picture
/// (decoded whole whatever the size asked), as its 'meta' box says; false for a grid, another
/// kind of image, or a 'meta' box not whole in `bytes`.
[[nodiscard]] bool readHEIFIsOnePicture(const uint8_t* bytes, size_t size);

/// The primary image of the HEIF file `reader` reads (bytes in memory, or a file read where its
/// boxes say: its 'meta' box, then each picture as it is decoded, never the whole file but for the
/// images libheif makes whole), or its thumbnail item where that covers the size chosen, given as
/// a header and rows (PictureRows, as coded: the driver's row filter turns them by the image's own
/// transformations); every bound of its items, tiles, units and coded pixels checked, and what its
/// decode holds reckoned, before any picture is decoded. Null for a source without bytes.
[[nodiscard]] std::unique_ptr<PictureRows> openHEIFRows(SourceReader& reader, const DecodeBounds& bounds);

}  // namespace platform
