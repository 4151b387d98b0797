// HEIF decoding (the photos a phone's camera writes: HEVC images through libheif and its libde265
// decoder): the primary image, whether one picture or a grid of tiles (libheif joins the tiles),
// turned upright by its own transformations (rotation, mirroring, crop), its alpha plane applied,
// at 8 bits a channel. Its colour profile is kept with it (color_profile.h): an ICC profile as the
// file has it, or one made from the file's nclx description (its primaries and transfer curve)
// when that is not sRGB.
//
// HEVC pictures are decoded by a decoder of this layer's own over libde265 (registered with
// libheif, without worker threads: one picture held at a time). One picture of 8-bit samples,
// only turned or mirrored and without alpha (a photo that is no grid of tiles), goes to RGB a row
// at a time as it leaves the decoder, by the file's YCbCr matrix and range (BT.601, BT.709,
// BT.2020), into the scaler, and the small bitmap is then turned as libheif turns a probe of six
// pixels: decoding holds the picture's planes and what libde265 reads per block
// (kHEIFBlockDataHalvesPerPixel). Anything else is made whole by libheif and converted to RGB
// (kHEIFDecoderBytesPerPixel). Either way the coded picture is copied too
// (kHEIFDecoderBytesPerFileByte). This is reckoned from the headers and checked against the
// decode's bounds before anything is decoded, so a program whose memory cannot hold a large photo
// refuses it with one line naming the bound. The bitmap is made at the size wanted as the rows
// are converted (row_scaler.h), never the whole image's RGBA besides the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/images/image.h"

namespace platform {

/// What decoding holds a pixel of a HEIF image of 8-bit samples, at its peak (libde265's picture
/// and its block data, then libheif's planes as it converts them: measured 5.0 bytes at 1080 x
/// 1350 and 4032 x 3024); deeper samples take two bytes each (kHEIFDeepDecoderBytesPerPixel), an
/// alpha plane is a second picture (kHEIFAlphaDecoderBytesPerPixel).
inline constexpr uint64_t kHEIFDecoderBytesPerPixel = 5;
/// What libde265 holds a pixel besides the picture's planes (1.5 bytes a pixel at 4:2:0, 3 at
/// 4:4:4) when one picture of 8-bit samples goes to the scaler as it is decoded: what it reads of
/// each block, in halves of a byte (measured: 1.3 bytes at 1080 x 1350).
inline constexpr uint64_t kHEIFBlockDataHalvesPerPixel = 3;
inline constexpr uint64_t kHEIFDeepDecoderBytesPerPixel = 9;
inline constexpr uint64_t kHEIFAlphaDecoderBytesPerPixel = 4;
/// What libheif and libde265 hold besides, whatever the image (their tables, a tile's decoder;
/// with the rest counted here, a 1080 x 1350 photo's decode measured 6.5 MB against 6.7 MB
/// reckoned).
inline constexpr uint64_t kHEIFDecoderFixedBytes = 512u << 10;
/// What they hold for each byte of the file: libheif's copy of the file's boxes, the coded picture
/// copied as libheif hands it to libde265 (with start codes), and libde265's own copy of it while
/// it decodes (measured: 3 for a 1080 x 1350 photo of 650 KB and a 4032 x 3024 one of 9 MB; the
/// second is gone before a streamed picture is made).
inline constexpr uint64_t kHEIFDecoderBytesPerFileByte = 3;
/// The longest side libheif is let read (its own limit on a file's declared size).
inline constexpr uint32_t kHEIFMaxSide = 16384;

/// The primary image's displayed size (its transformations applied); false when the bytes are no
/// HEIF file libheif reads.
[[nodiscard]] bool readHEIFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height);

/// Decodes the primary image of the HEIF file `bytes` (kept by the caller) into RGBA at the size
/// decodeSize (decode_scale.h) chooses under `bounds` for `minLongestSide`. Null for a file that is
/// damaged or that libheif cannot decode, or one over a bound (checked before anything is decoded,
/// worded into `refusal` when given).
[[nodiscard]] Ref<DecodedImage> decodeHEIF(const uint8_t* bytes, size_t size, const DecodeBounds& bounds,
                                           uint32_t minLongestSide = 0, std::string* refusal = nullptr);

}  // namespace platform
