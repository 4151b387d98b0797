// See heif_grid.h: a grid's tiles decoded a band at a time, shrunk as they are copied in.
#include "platform/images/heif_grid.h"

#include <algorithm>
#include <cstring>

namespace platform::heif {

namespace {

/// Copies `width` x `height` samples of a plane (`Sample`s of `bits`, rows `fromStride` bytes apart)
/// into `to` (rows `toStride` apart) at 8 bits, each block of 2^`shiftX` x 2^`shiftY` averaged into
/// one (a block cut by the right or bottom edge over the samples it has); `sums` holds a row of
/// sums.
template <typename Sample>
void shrinkInto(const uint8_t* from, size_t fromStride, unsigned bits, size_t width, size_t height, unsigned shiftX,
                unsigned shiftY, uint8_t* to, size_t toStride, std::vector<uint32_t>& sums) {
  const size_t across = size_t{1} << shiftX, down = size_t{1} << shiftY;
  const size_t outWidth = (width + across - 1) >> shiftX, outHeight = (height + down - 1) >> shiftY;
  sums.assign(outWidth, 0);
  for (size_t oy = 0; oy < outHeight; ++oy, to += toStride) {
    const size_t y0 = oy << shiftY, y1 = std::min(height, y0 + down);
    std::fill(sums.begin(), sums.end(), 0u);
    for (size_t y = y0; y < y1; ++y) {
      const auto* line = reinterpret_cast<const Sample*>(from + y * fromStride);
      for (size_t x = 0; x < width; ++x) sums[x >> shiftX] += line[x];
    }
    for (size_t ox = 0; ox < outWidth; ++ox) {
      const size_t columns = std::min(width, (ox + 1) << shiftX) - (ox << shiftX);
      const uint64_t divisor = uint64_t{columns * (y1 - y0)} << (bits - 8);
      to[ox] = static_cast<uint8_t>(std::min<uint64_t>(255, (sums[ox] + divisor / 2) / divisor));
    }
  }
}

}  // namespace

unsigned gridShrink(const HEIFLayout& layout, const DecodeSize& scaled, bool exact) {
  if (layout.tiles.empty() || scaled.width == 0 || scaled.height == 0) return 1;
  const uint32_t unitX = layout.chroma == 1 || layout.chroma == 2 ? 2 : 1, unitY = layout.chroma == 1 ? 2 : 1;
  for (unsigned shrink = 8; shrink > 1; shrink /= 2) {
    if (layout.tileWidth % (shrink * unitX) != 0 || layout.tileHeight % (shrink * unitY) != 0) continue;
    const uint64_t width = (uint64_t{layout.width} + shrink - 1) / shrink;
    const uint64_t height = (uint64_t{layout.height} + shrink - 1) / shrink;
    if ((exact && width == scaled.width && height == scaled.height) ||
        (width >= uint64_t{scaled.width} * 4 && height >= uint64_t{scaled.height} * 4)) {
      return shrink;
    }
  }
  return 1;
}

bool gridRows(const HEIFInput& input, const HEIFLayout& layout, unsigned shrink, HEVCPicture& decoder, PictureCap& cap,
              std::vector<uint8_t>& scratch, PictureMatrix& matrix, ScaledBitmap& bitmap) {
  const uint32_t shiftX = layout.chroma == 1 || layout.chroma == 2 ? 1 : 0, shiftY = layout.chroma == 1 ? 1 : 0;
  const bool grey = layout.chroma == 0;
  const unsigned shrinkShift = shrink == 8 ? 3 : shrink == 4 ? 2 : shrink == 2 ? 1 : 0;
  // The band's chroma: as the tiles' halve it, or shrunk to the luma's size.
  const uint32_t bandShiftX = shrink > 1 ? 0 : shiftX, bandShiftY = shrink > 1 ? 0 : shiftY;
  // The tiles' sides as coded, and in the band.
  const uint32_t tileWidth = layout.tileWidth, tileHeight = layout.tileHeight;
  const uint32_t bandTileWidth = tileWidth / shrink, bandTileHeight = tileHeight / shrink;
  const uint32_t rowsWidth = (layout.codedWidth + shrink - 1) / shrink;
  std::vector<uint8_t> row(size_t{rowsWidth} * 4);
  const size_t chromaWidth = (size_t{tileWidth} + shiftX) >> shiftX, chromaHeight = (size_t{tileHeight} + shiftY) >> shiftY;
  const size_t lumaStride = size_t{bandTileWidth} * layout.gridColumns;
  const size_t bandChromaWidth = (size_t{bandTileWidth} + bandShiftX) >> bandShiftX;
  const size_t bandChromaHeight = (size_t{bandTileHeight} + bandShiftY) >> bandShiftY;
  const size_t chromaStride = bandChromaWidth * layout.gridColumns;
  std::vector<uint8_t> band[3];
  band[0].resize(lumaStride * bandTileHeight);
  if (!grey) {
    band[1].resize(chromaStride * bandChromaHeight);
    band[2].resize(chromaStride * bandChromaHeight);
  }
  std::vector<uint32_t> sums;
  const uint32_t firstTileColumn = bitmap.firstColumn() / bandTileWidth;
  const uint32_t endTileColumn = std::min(layout.gridColumns, (bitmap.endColumn() + bandTileWidth - 1) / bandTileWidth);
  const uint32_t firstTileRow = bitmap.firstRow() / bandTileHeight;
  const uint32_t endTileRow = std::min(layout.gridRows, (bitmap.endRow() + bandTileHeight - 1) / bandTileHeight);
  // The columns converted, from a pair's first where the chroma is halved across.
  const uint32_t firstX = bitmap.firstColumn() >> bandShiftX << bandShiftX;
  const uint32_t endX = std::min(rowsWidth, bitmap.endColumn());
  bool matrixSet = false;
  // A picture scaled down is converted once scaled, where the fewest pixels are: its opaque
  // samples average as their colours would (the conversion is linear), but for the rounding of
  // the averages and the clipping of colours out of range, a level or so apart at most.
  const bool scaledFirst =
      !grey && bitmap.convertMadeRows([&matrix](uint8_t* pixels, uint32_t count) { matrix.table.interleaved(pixels, count); });
  for (uint32_t r = 0; r < endTileRow; ++r) {
    // The tile row's rows of the picture, as coded and in the band.
    const uint32_t codedRows = std::min(tileHeight, layout.codedHeight - r * tileHeight);
    const uint32_t rows = (codedRows + shrink - 1) / shrink;
    if (r < firstTileRow) {
      // Above the part: passed, none of it read.
      for (uint32_t y = 0; y < rows; ++y) bitmap.addRow(nullptr);
      continue;
    }
    for (uint32_t c = firstTileColumn; c < endTileColumn; ++c) {
      const HEIFItem& tile = *layout.tiles[size_t{r} * layout.gridColumns + c];
      if (!pushPicture(input, layout, tile, decoder, cap, scratch) || !decoder.decode(false)) return false;
      const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
      int strides[3] = {0, 0, 0};
      unsigned bits[3] = {8, 8, 8};
      if (!picturePlanes(decoder.picture(), layout.chroma, tileWidth, tileHeight, planes, strides, bits)) return false;
      if (!matrixSet && !matrix.set(layout, decoder.picture(), 8)) return false;
      matrixSet = true;
      // The tile's columns of the picture, as coded.
      const uint32_t codedColumns = std::min(tileWidth, layout.codedWidth - c * tileWidth);
      for (int p = 0; p < (grey ? 1 : 3); ++p) {
        const size_t w = p == 0 ? tileWidth : chromaWidth, h = p == 0 ? tileHeight : chromaHeight;
        const size_t stride = p == 0 ? lumaStride : chromaStride;
        uint8_t* into = band[p].data() + c * (p == 0 ? size_t{bandTileWidth} : bandChromaWidth);
        if (shrink > 1) {
          // Only the picture's samples averaged, not the padding of a tile past its edge.
          const size_t columns = p == 0 ? codedColumns : (size_t{codedColumns} + shiftX) >> shiftX;
          const size_t lines = p == 0 ? codedRows : (size_t{codedRows} + shiftY) >> shiftY;
          // A chroma sample halved across (or down) stands for two luma columns (or rows).
          const unsigned blockX = p == 0 ? shrinkShift : shrinkShift - shiftX;
          const unsigned blockY = p == 0 ? shrinkShift : shrinkShift - shiftY;
          if (bits[p] == 8) {
            shrinkInto<uint8_t>(planes[p], static_cast<size_t>(strides[p]), 8, columns, lines, blockX, blockY, into,
                                stride, sums);
          } else {
            shrinkInto<uint16_t>(planes[p], static_cast<size_t>(strides[p]), bits[p], columns, lines, blockX, blockY,
                                 into, stride, sums);
          }
          continue;
        }
        for (size_t y = 0; y < h; ++y) {
          uint8_t* to = into + y * stride;
          const uint8_t* from = planes[p] + y * static_cast<size_t>(strides[p]);
          if (bits[p] == 8) {
            std::memcpy(to, from, w);
          } else {
            const auto* samples = reinterpret_cast<const uint16_t*>(from);
            const unsigned shift = bits[p] - 8;
            for (size_t x = 0; x < w; ++x) {
              to[x] = static_cast<uint8_t>(std::min<uint32_t>(255, (samples[x] + (1u << (shift - 1))) >> shift));
            }
          }
        }
      }
      decoder.next();
      if (decoder.lackedMemory()) return false;
    }
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* l = band[0].data() + size_t{y} * lumaStride + firstX;
      const uint8_t* cb =
          grey ? nullptr : band[1].data() + size_t{y >> bandShiftY} * chromaStride + (firstX >> bandShiftX);
      const uint8_t* cr =
          grey ? nullptr : band[2].data() + size_t{y >> bandShiftY} * chromaStride + (firstX >> bandShiftX);
      if (scaledFirst) {
        uint8_t* out = row.data() + size_t{firstX} * 4;
        for (uint32_t x = 0; x < endX - firstX; ++x, out += 4) {
          out[0] = l[x];
          out[1] = cb[x >> bandShiftX];
          out[2] = cr[x >> bandShiftX];
          out[3] = 255;
        }
      } else {
        matrix.table.row(l, cb, cr, bandShiftX, endX - firstX, row.data() + size_t{firstX} * 4);
      }
      bitmap.addRow(row.data());
    }
  }
  return true;
}


}  // namespace platform::heif
