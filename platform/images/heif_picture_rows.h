// One HEIF picture's rows on the layer's own road (internal to platform/images: heif_coding.h): a
// picture's units handed to its libde265 decoder, and the rows of one picture decoded whole (its
// alpha picture's samples beside them) converted to RGB as they leave its planes, upright. The
// planes themselves are heif_planes.h's; a grid's band of tiles is heif_grid.h's; which picture is
// decoded, and what that holds, is the plan's (heif_plan.h).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/images/heif_boxes.h"
#include "platform/images/heif_color.h"
#include "platform/images/heif_planes.h"
#include "platform/images/row_scaler.h"

namespace platform::heif {

/// Hands the units of `picture` to `decoder`: its parameter sets and slice segments, each read
/// whole (a file's into `scratch`), the rest skipped unread. False when they cannot be read or
/// libde265 takes no more.
bool pushPicture(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& picture, HEVCPicture& decoder,
                 PictureCap& cap, std::vector<uint8_t>& scratch);

/// The conversion of an image's samples to RGB: the file's own matrix, else its first picture's,
/// set once for samples of a depth.
struct PictureMatrix {
  YCbCrToRGB table;
  unsigned bits = 0;
  /// Set for `layout`'s image from `picture` (its first decoded) at `bits`; false for a matrix not
  /// known here.
  bool set(const HEIFLayout& layout, const DecodedPlanes& picture, unsigned depth);
};

/// The rows of `layout`'s one picture, decoded whole into `picture` (and its alpha picture, of
/// `alphaLayout`'s chroma, into `alpha`, when given), converted by `matrix` as they leave the
/// planes and added to `bitmap` upright (a turned picture's rows gathered from its planes); false
/// when its planes do not cover it or are of depths that differ.
bool pictureRows(const HEIFLayout& layout, const DecodedPlanes& picture, const HEIFLayout* alphaLayout,
                 const DecodedPlanes* alpha, PictureMatrix& matrix, ScaledBitmap& bitmap);

}  // namespace platform::heif
