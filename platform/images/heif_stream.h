// The HEVC stream of a HEIF picture (internal to platform/images: heif_coding.h): its NAL units
// and the sequence parameter set that sizes its pictures, read before libde265 takes their memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include <libde265/de265.h>

#include "platform/images/heif_boxes.h"

namespace platform::heif {

/// The luma size an HEVC sequence parameter set (a NAL unit of type 33, its two header bytes
/// first) gives its pictures, and (when `offsetFilter` is given) whether it has them filtered by
/// sample-adaptive offsets; false when it cannot be read so far.
bool sequencePictureSize(const uint8_t* nal, size_t size, uint32_t& width, uint32_t& height,
                         bool* offsetFilter = nullptr);

/// The most pixels a picture may be coded at, by the size its file declares, and the size of one
/// that was coded larger: libde265 takes a picture's memory by the size its sequence parameter set
/// gives, which the file's own size need not match.
struct PictureCap {
  uint64_t maxPixels = UINT64_MAX;
  uint32_t codedWidth = 0, codedHeight = 0;  // set when a picture was refused for its size
};

/// Hands one NAL unit (its two header bytes first) to libde265: a sequence parameter set whose
/// pictures are over `cap`, or that cannot be read, is refused before libde265 takes their memory.
bool pushNALUnit(de265_decoder_context* context, const uint8_t* nal, size_t length, PictureCap& cap);

/// The sequence parameter set of `layout`'s decoder configuration: the size its pictures are
/// coded at (whole minimum coding blocks, which libde265 allocates by) and whether they are
/// filtered by sample-adaptive offsets (libde265 then copies a plane to filter it). Unread, the
/// size is the tile's (or picture's) in whole coding blocks of 64, filtered.
struct HEVCSequence {
  uint32_t width = 0, height = 0;
  bool filtered = true;
};

/// The sequence of `layout`'s decoder configuration (HEVCSequence).
HEVCSequence sequenceOf(const HEIFLayout& layout);

}  // namespace platform::heif
