// See heif_picture_rows.h: one picture's units handed over, and its rows converted as they leave
// its planes.
#include "platform/images/heif_picture_rows.h"

#include <algorithm>
#include <cstring>

#include "platform/images/heif_stream.h"
#include "platform/images/orientation.h"

namespace platform::heif {

// Walks the picture's units in the order they are stored, deciding from each one's first byte
// whether to read it or pass over it. A failure may come after some units were already handed
// over.
bool pushPicture(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& picture, HEVCPicture& decoder,
                 PictureCap& cap, std::vector<uint8_t>& scratch) {
  ItemReader reader(input, layout, picture);
  if (!reader.valid()) return false;
  ItemUnits units(reader, unitLengthSize(layout.meta + layout.hvcC, layout.hvcCEnd - layout.hvcC));
  uint8_t first = 0;
  size_t length = 0;
  while (units.next(first, length)) {
    if (unitUse(unitType(first)) == UnitUse::skipped) {
      if (!units.skip()) return false;
      continue;
    }
    // The unit may lie in the scratch buffer, which the next one reuses, so it is pushed before
    // the walk goes on.
    const uint8_t* nal = units.take(scratch);
    if (nal == nullptr || !decoder.pushUnit(nal, length, cap)) return false;
  }
  // The walk also stops at a malformed unit, so its end alone does not mean that the whole picture
  // was handed over.
  return !units.malformed();
}

// The table is kept while the depth stays the same, so a later picture's own matrix does not
// replace the first one's. A grey image has no chroma for a matrix to weigh, so it takes a fixed
// one whatever the file or the picture names.
bool PictureMatrix::set(const HEIFLayout& layout, const DecodedPlanes& picture, unsigned depth) {
  if (bits == depth) return true;
  bits = depth;
  const bool grey = layout.chroma == 0;
  if (layout.nclx) return table.set(grey ? 6 : layout.matrix, layout.fullRange, depth);
  return table.set(grey ? 6 : picture.matrix, picture.fullRange, depth);
}

namespace {

/// An alpha picture's samples (its luma plane).
struct AlphaSamples {
  // Null when the image has no alpha picture; pictureRows tests this.
  const uint8_t* plane = nullptr;
  int stride = 0;
  unsigned bits = 8;

  /// The alpha of the picture's pixel at (`x`, `y`) as coded, at 8 bits (a deeper sample rounded
  /// at its own depth).
  [[nodiscard]] uint8_t at(uint32_t x, uint32_t y) const {
    const uint8_t* line = plane + size_t{y} * static_cast<size_t>(stride);
    if (bits <= 8) return line[x];
    const uint32_t top = (1u << bits) - 1;
    const uint32_t value = std::min<uint32_t>(reinterpret_cast<const uint16_t*>(line)[x], top);
    // At 12 bits, 2048 gives (2048 * 255 + 2047) / 4095 = 128.
    return static_cast<uint8_t>((value * 255 + top / 2) / top);
  }
};

/// The rows of the one picture decoded shown upright for its orientation, `shownWidth` x
/// `shownHeight`: each gathered from the planes (of `Sample`s) where its pixels lie as stored,
/// its chroma at each pixel's, then converted by `table`, its alpha from `alpha` (when given).
template <typename Sample>
bool turnedRows(const HEIFLayout& layout, const YCbCrToRGB& table, const AlphaSamples* alpha, ScaledBitmap& bitmap,
                const uint8_t* const planes[3], const int strides[3], uint32_t shiftX, uint32_t shiftY, bool grey,
                uint32_t shownWidth, uint32_t shownHeight, std::vector<uint8_t>& row) {
  // The chroma is gathered at one sample for each pixel shown, which is why the table is given a
  // shift of 0 below.
  std::vector<Sample> gathered[3];
  for (int c = 0; c < (grey ? 1 : 3); ++c) gathered[c].resize(shownWidth);
  const auto sample = [&](int c, uint32_t x, uint32_t y) {
    const uint8_t* line = planes[c] + size_t{y} * static_cast<size_t>(strides[c]);
    return reinterpret_cast<const Sample*>(line)[x];
  };
  for (uint32_t y = 0; y < shownHeight; ++y) {
    for (uint32_t x = 0; x < shownWidth; ++x) {
      // A shown row may run along a stored column, so each pixel is looked up by itself, in the
      // coded picture's sides.
      const auto [sx, sy] = storedPlace(x, y, layout.codedWidth, layout.codedHeight, layout.orientation);
      gathered[0][x] = sample(0, sx, sy);
      if (!grey) {
        // With both sides of the chroma halved, the stored pixel (5, 3) takes the chroma sample
        // (2, 1).
        gathered[1][x] = sample(1, sx >> shiftX, sy >> shiftY);
        gathered[2][x] = sample(2, sx >> shiftX, sy >> shiftY);
      }
    }
    table.row(gathered[0].data(), grey ? nullptr : gathered[1].data(), grey ? nullptr : gathered[2].data(), 0,
               shownWidth, row.data());
    if (alpha != nullptr) {
      for (uint32_t x = 0; x < shownWidth; ++x) {
        const auto [sx, sy] = storedPlace(x, y, layout.codedWidth, layout.codedHeight, layout.orientation);
        // Written after the conversion, so that the alpha picture's value is the one left in the
        // pixel's fourth byte.
        row[size_t{x} * 4 + 3] = alpha->at(sx, sy);
      }
    }
    bitmap.addRow(row.data());
  }
  return true;
}

}  // namespace

// Checks the planes and readies the matrix before any row is added, then takes one of two paths:
// an image to be turned is gathered pixel by pixel, any other is converted straight from its
// planes.
bool pictureRows(const HEIFLayout& layout, const DecodedPlanes& picture, const HEIFLayout* alphaLayout,
                 const DecodedPlanes* alpha, PictureMatrix& matrix, ScaledBitmap& bitmap) {
  // Chroma 1 is halved both ways, 2 across only; any other value is read at full size.
  const uint32_t shiftX = layout.chroma == 1 || layout.chroma == 2 ? 1 : 0, shiftY = layout.chroma == 1 ? 1 : 0;
  const bool grey = layout.chroma == 0;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  unsigned bits[3] = {8, 8, 8};
  const uint32_t width = layout.codedWidth, height = layout.codedHeight;
  if (!picturePlanes(picture, layout.chroma, width, height, planes, strides, bits)) return false;
  const unsigned deepest = grey ? bits[0] : std::max({bits[0], bits[1], bits[2]});
  // One table and one sample type serve all three planes, so their depths must agree.
  if (!grey && (bits[1] != bits[0] || bits[2] != bits[0])) return false;
  if (!matrix.set(layout, picture, deepest)) return false;
  AlphaSamples alphaSamples;
  if (alpha != nullptr && alphaLayout != nullptr) {
    const uint8_t* alphaPlanes[3] = {nullptr, nullptr, nullptr};
    int alphaStrides[3] = {0, 0, 0};
    unsigned alphaBits[3] = {8, 8, 8};
    // The alpha is read at the picture's own coordinates, so its plane must cover the same coded
    // size. Its depth may differ, as AlphaSamples brings it to 8 bits by itself.
    if (!picturePlanes(*alpha, alphaLayout->chroma, width, height, alphaPlanes, alphaStrides, alphaBits)) return false;
    alphaSamples = {alphaPlanes[0], alphaStrides[0], alphaBits[0]};
  }
  const AlphaSamples* const alphaOf = alphaSamples.plane != nullptr ? &alphaSamples : nullptr;
  // Sized for the longer side, so that it holds a row whether or not the turn swaps the sides.
  std::vector<uint8_t> row(size_t{std::max(width, height)} * 4);
  const int orientation = layout.orientation;
  // Orientation 1, and any value outside 1 to 8, goes to the straight path below.
  if (orientation >= 2 && orientation <= 8) {
    // Turned: each row shown gathered from the planes where its pixels lie as stored.
    const bool swaps = orientationSwapsSides(static_cast<uint32_t>(orientation));
    const uint32_t shownWidth = swaps ? height : width, shownHeight = swaps ? width : height;
    return deepest > 8 ? turnedRows<uint16_t>(layout, matrix.table, alphaOf, bitmap, planes, strides, shiftX, shiftY, grey, shownWidth, shownHeight, row)
                       : turnedRows<uint8_t>(layout, matrix.table, alphaOf, bitmap, planes, strides, shiftX, shiftY, grey, shownWidth, shownHeight, row);
  }
  for (uint32_t y = 0; y < height; ++y) {
    // Strides count bytes at every depth, so the row is found first and only then read as 16-bit
    // samples.
    const auto line = [&](int c, uint32_t at) { return planes[c] + size_t{at} * static_cast<size_t>(strides[c]); };
    if (deepest > 8) {
      const auto* l = reinterpret_cast<const uint16_t*>(line(0, y));
      // With the chroma halved downwards, rows 6 and 7 both read chroma row 3.
      const auto* cb = grey ? nullptr : reinterpret_cast<const uint16_t*>(line(1, y >> shiftY));
      const auto* cr = grey ? nullptr : reinterpret_cast<const uint16_t*>(line(2, y >> shiftY));
      matrix.table.row(l, cb, cr, shiftX, width, row.data());
    } else {
      matrix.table.row(line(0, y), grey ? nullptr : line(1, y >> shiftY), grey ? nullptr : line(2, y >> shiftY), shiftX, width,
                 row.data());
    }
    if (alphaOf != nullptr) {
      for (uint32_t x = 0; x < width; ++x) row[size_t{x} * 4 + 3] = alphaOf->at(x, y);
    }
    bitmap.addRow(row.data());
  }
  return true;
}


}  // namespace platform::heif
