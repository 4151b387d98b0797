// Box-filter scaling one row at a time (internal to platform/images): the rows of a picture go in
// top to bottom as a decoder gives them, and each row of the scaled picture comes out as soon as
// the source rows of its box are in, so neither picture need be held whole. resampleImage
// (image_source.h) scales a whole bitmap through it, the decoders the rows they decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

/// Scales rows of `sourceWidth` straight (not premultiplied) RGBA pixels, `sourceHeight` of them, to
/// `width` × `height` (each at least 1): each output pixel averages the source pixels of its box
/// (at least one) weighted by their alpha, as a premultiplied picture is averaged: a clear pixel
/// gives nothing to the colour of its box (its R, G, B are no colour), so the edge of a clear area
/// keeps its colour instead of darkening towards the clear pixels' black. The average alpha is the
/// plain average; a box with nothing opaque in it comes out clear black.
class RowScaler {
 public:
  RowScaler(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height);

  /// What a scaler of these sides holds while it works (its row of sums and its column boxes).
  [[nodiscard]] static uint64_t heldBytes(uint32_t sourceWidth, uint32_t width) {
    return uint64_t{sourceWidth} * 4 * sizeof(uint64_t) + uint64_t{width} * 2 * sizeof(uint32_t);
  }

  /// The source rows output row `y` averages: from firstRow(y) to endRow(y), the last excluded.
  [[nodiscard]] uint32_t firstRow(uint32_t y) const;
  [[nodiscard]] uint32_t endRow(uint32_t y) const;

  /// Adds the next source row of the current output row's box (4 bytes a pixel).
  void add(const uint8_t* row);
  /// Writes the current output row, the average of the rows added since the last one, and starts
  /// the next: its pixels at `out`, `pixelStep` pixels apart (negative: leftwards; a whole row
  /// apart: down a column, for a HEIF picture turned by its own boxes as it is scaled).
  void emit(uint8_t* out, std::ptrdiff_t pixelStep = 1);

  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }

 private:
  uint32_t sourceWidth_, sourceHeight_, width_, height_;
  std::vector<uint32_t> x0_, x1_;   // each output column's box of source columns
  std::vector<uint64_t> sums_;      // the rows added, summed, 4 a source pixel: R, G, B times A, and A
  uint32_t rows_ = 0;               // added since the last emit
};

/// The rows of a picture, top to bottom: each call writes the next row into its argument (4 bytes a
/// pixel); false when the picture failed.
using RowSource = std::function<bool(uint8_t* row)>;

/// The rows of a picture scaled down as they are read: each output row is made from the source
/// rows of its box, read from `source` as it is asked for, so only one source row is held (none
/// when the sizes are the same: the source writes the output row itself). Never enlarges: an
/// output side over the source's is the source's.
class ScaledRows {
 public:
  ScaledRows(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height, RowSource source);

  /// What it holds while it works: a source row and the scaler, none when it does not scale.
  [[nodiscard]] static uint64_t heldBytes(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height);

  /// Writes the next output row into `out` (4 bytes a pixel); false when the source failed.
  [[nodiscard]] bool next(uint8_t* out);

  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }

 private:
  uint32_t width_, height_;
  bool scales_;
  RowSource source_;
  std::vector<RowScaler> scaler_;  // one when it scales
  std::vector<uint8_t> row_;       // the source row being read
  uint32_t y_ = 0;                 // the next output row
  uint32_t sourceRow_ = 0;         // the next source row
};

/// A bitmap of `width` × `height` RGBA pixels made from rows of `sourceWidth` handed over top to
/// bottom, each scaled down (RowScaler) as soon as the rows of its box are in, so the source is
/// never held whole: what the decoders that give their rows one at a time (HEIF, GIF, TIFF, BMP)
/// decode into. Never enlarges: a side over the source's is the source's.
class ScaledBitmap {
 public:
  ScaledBitmap(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height);

  /// What it holds: the bitmap, and the scaler when it scales.
  [[nodiscard]] static uint64_t heldBytes(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height) {
    const uint32_t w = width < sourceWidth ? width : sourceWidth;
    const uint32_t h = height < sourceHeight ? height : sourceHeight;
    if (w == 0 || h == 0) return 0;
    return uint64_t{w} * h * 4 + (w == sourceWidth && h == sourceHeight ? 0 : RowScaler::heldBytes(sourceWidth, w));
  }

  /// The next source row, `sourceWidth` RGBA pixels. Rows past the source's height are ignored.
  void addRow(const uint8_t* rgba);
  /// The bitmap; rows not yet reached are zero (clear).
  [[nodiscard]] std::vector<uint8_t> take() { return std::move(pixels_); }
  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }

 private:
  uint32_t sourceWidth_, sourceHeight_, width_, height_;
  std::vector<RowScaler> scaler_;  // one when it scales
  std::vector<uint8_t> pixels_;
  uint32_t sourceRow_ = 0;  // the next source row
  uint32_t y_ = 0;          // the bitmap row being made
};

}  // namespace platform
