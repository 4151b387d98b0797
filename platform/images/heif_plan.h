// The plan of a HEIF image's decode (internal to platform/images: heif_coding.h), made from its
// headers alone before any picture is decoded: which image gives the rows (the primary, or a
// thumbnail item that covers the size chosen), the road (the layer's own, or libheif's), its
// filters and threads, its units counted and bounded, and what the decode holds. What the bitmap,
// the row filter and the PNG's rows add is the driver's (PictureRoad::peak, image_decoders.cpp);
// HEIFRows (heif_coding.cpp) follows the plan, a grid's band in heif_grid.h, one picture's rows in
// heif_picture_rows.h, libheif's road in heif_libheif.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/images/decode_scale.h"
#include "platform/images/decoded_image.h"
#include "platform/images/heif_boxes.h"
#include "platform/images/heif_planes.h"
#include "platform/images/heif_stream.h"

namespace platform::heif {

/// Whether the layer's own road (pictures and tiles decoded here, their rows converted as they
/// come) takes the image: one HEVC picture or a grid of them of one configuration, only turned or
/// mirrored, without alpha (but one picture's alpha picture), of a matrix known here; the rest is
/// libheif's to make whole.
bool ownRoad(const HEIFLayout& layout);

/// The pictures of an image on the own road (its one picture, or its tiles by rows).
std::vector<const HEIFItem*> picturesOf(const HEIFLayout& layout);

/// Of the thumbnail items of `layout`'s image, the smallest that covers `width` x `height` (as
/// shown) and the longer side `coveredSide`: a picture on the own road shown at the same
/// proportions (within a pixel); none when none does. Read from the items' headers: their
/// configuration and sequence, under the same geometry rule as the primary's ('ispe' against the
/// coded size).
std::optional<HEIFLayout> coveringThumbnail(const HEIFInput& input, const HEIFLayout& layout, uint32_t width,
                                            uint32_t height, uint32_t coveredSide);

/// What a plan refused for: the kind of the refusal, and whether its reason names the picture.
struct PlanRefusal {
  RefusalKind kind = RefusalKind::damage;
  bool namesPicture = false;
};

/// How one image of a HEIF file is decoded, and what that holds (besides the bitmap, the row
/// filter and the PNG's rows).
struct HEIFPlan {
  const HEIFLayout* layout = nullptr;  // the image its rows are of: the primary, or a thumbnail item
  bool own = false;                    // on the own road, else libheif's
  bool libheifAsCoded = false;         // ... its picture as coded, the row filter turning it
  bool filtered = false;               // its offset filter runs, as its sequence says
  bool offsetFilter = false;           // ... and is kept in this plan
  bool small = false;                  // drawn at a quarter of its size or less: unfiltered
  bool sliced = true;                  // each of its pictures has a slice segment to decode
  unsigned shrink = 1;                 // a grid's sides shrunk by it into its band (gridShrink)
  unsigned threads = 0;                // libde265's worker threads for its one picture
  uint64_t held = 0;                   // what its decode holds beside its rows (RowsHeader::heldBytes)
  uint64_t heldBefore = 0;             // ... before its rows (RowsHeader::heldBeforeRows)
  PictureCap cap;
  // Its alpha plane's picture (one picture's, on the own road), decoded beside it.
  std::optional<HEIFLayout> alpha;
  PictureCap alphaCap;
};

/// The plan of decoding `layout`'s image of `input` at `scaled` (as displayed) under `bounds`:
/// its pictures' coded pixels within `bounds.maxCodedPixels`, the units its decoder is handed
/// counted and bounded, its filters (the offset filter only where `offsetFilter` lets it and its
/// sequence has it), a grid's shrink (`exact`: the whole picture asked for, gridShrink), and what
/// the decode holds. False, with the reason and `refusal`'s kind, for an image over a bound of
/// these or whose units cannot be read.
bool planImage(const HEIFInput& input, const HEIFLayout& layout, const DecodeSize& scaled, bool exact,
               const DecodeBounds& bounds, bool offsetFilter, HEIFPlan& plan, std::string& reason,
               PlanRefusal& refusal);

}  // namespace platform::heif
