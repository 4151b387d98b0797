// A HEIF grid's rows on the layer's own road (internal to platform/images: heif_coding.h): its
// tiles decoded a band (one row of tiles) at a time through one libde265 decoder, each copied into
// the band at 8 bits a sample (each side shrunk by a power of two where the picture is drawn far
// smaller) and let go, the band's rows converted once it is in, as coded (the driver's row filter
// turns them). One picture's rows are heif_picture_rows.h's; what the band holds is reckoned with
// the plan (ownRoadBytes, heif_planes.h; heif_plan.h).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/images/decode_scale.h"
#include "platform/images/heif_boxes.h"
#include "platform/images/heif_picture_rows.h"
#include "platform/images/heif_planes.h"
#include "platform/images/row_scaler.h"

namespace platform::heif {

/// The power of two (1, 2, 4 or 8) each side of `layout`'s grid is shrunk by as its tiles are copied
/// into their band, for the image drawn at `scaled` (as shown): the largest that gives that size
/// exactly where the whole picture is asked for at a scale of a half, a quarter or an eighth, as
/// the driver chooses one under its pixel bound (`exact`), or else at least four times it each
/// side: the row filter's boxes, of whole pixels of the band, then fall within a quarter of a
/// pixel made of where the picture's own would; one whose blocks of chroma line up with the
/// tiles'. 1 for one picture.
unsigned gridShrink(const HEIFLayout& layout, const DecodeSize& scaled, bool exact);

/// The rows of `layout`'s grid into `bitmap`: a band of tiles' samples at 8 bits (deeper ones
/// rounded as they are copied in), each side shrunk by `shrink` (its blocks averaged, the chroma's
/// to the luma's size: each pixel made of its own block's colour), its rows converted by `matrix`
/// once the band is in; of a part cut from the picture (the bitmap's columns and rows), only the
/// tiles it touches are decoded and only its columns converted. Its tiles are handed to `decoder`
/// (configured) under `cap`, a file's units read into `scratch`. False when a tile does not decode
/// (the decoder says whether for a lack of memory) or its planes do not cover it.
bool gridRows(const HEIFInput& input, const HEIFLayout& layout, unsigned shrink, HEVCPicture& decoder, PictureCap& cap,
              std::vector<uint8_t>& scratch, PictureMatrix& matrix, ScaledBitmap& bitmap);

}  // namespace platform::heif
