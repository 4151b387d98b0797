// BMP decoding, by a reader of this layer's own. What it reads (all numbers little-endian):
//
//   offset  bytes  field
//   0       2      "BM"
//   2       4      the file's size (not relied on)
//   6       4      reserved, zero
//   10      4      where the pixel rows start, from the file's start
//   14      4      the info header's size: 12 (OS/2 core), 40 (INFO), 52 or 56 (INFO with masks),
//                  64 (OS/2 2), 108 (V4) or 124 (V5)
//   18      2 / 4  width (2 bytes in a core header, else 4, signed, positive)
//   20/22   2 / 4  height (signed: negative means the rows run top to bottom)
//   ..      2      planes (1)
//   ..      2      bits a pixel: 1, 4, 8 (a palette), 16, 24 or 32
//   30      4      compression (not in a core header): 0 none, 1 RLE8 (8 bits), 2 RLE4 (4 bits),
//                  3 bit fields (masks), 6 bit fields with alpha; embedded JPEG or PNG is not read
//   46      4      colours used in the palette (0: 2^bits)
//   54      16     the masks of red, green, blue and alpha: in the info header from 52 bytes on
//                  (alpha's from 56: a 52-byte header has none), else (compression 3 or 6 under a
//                  40-byte header) right after it
//   14+124  ..     V5 only: at 14 + 56 the colour space kind ("MBED": a profile embedded), at
//                  14 + 112 and 14 + 116 the profile's offset from the info header's start and its size
//
// The palette follows the info header (and masks), 4 bytes a colour (3 under a core header): blue,
// green, red, unused. Each row is padded to 4 bytes; rows run bottom to top unless the height is
// negative. 16 bits without masks are 5-5-5; 32 bits without masks are B, G, R and an unused byte
// (no alpha), with masks what the masks say (alpha only with an alpha mask).
//
// Run-length rows come as pairs of bytes: a count and an index (RLE4: two indices in its nibbles,
// alternating) for a run; 0 and 0 the end of a row, 0 and 1 the end of the picture, 0 and 2 a move
// by the next two bytes (right, up); 0 and n > 2 n indices as they are, padded to 16 bits. A pixel
// they leave out has index 0.
//
// Bounded: every field is read within the info header's size and the file, every offset and length
// checked against the bytes at hand before it is read; the palette holds at most 256 colours; a run
// or move past its row or the picture ends the decode, and a file whose rows end early is refused
// (null, the reason worded into the refusal), as one whose sizes or fields are out of range. Rows
// are converted and scaled as they are read (row_scaler.h), a row at a time where it lies in the
// caller's bytes or the file (source_reader.h; run-length rows read on as they come), so no more
// than the bitmap, its headers and a row is held (a plane of indices for run-length rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/images/decoded_image.h"
#include "platform/images/source_reader.h"

namespace platform {

/// The size the headers give; false when the bytes are no BMP (or one whose info header is of no
/// kind known).
[[nodiscard]] bool readBMPSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height);

/// The BMP `reader` reads (bytes in memory, or a file read as it decodes), given as a header and
/// rows (PictureRows: the driver chooses the size and checks the bounds before any row is read).
[[nodiscard]] std::unique_ptr<PictureRows> openBMPRows(SourceReader& reader, const DecodeBounds& bounds);

}  // namespace platform
