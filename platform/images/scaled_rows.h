// Decoding at a reduced size as rows come (internal to platform/images): the decoders of HEIF,
// GIF, TIFF and BMP hand their rows of RGBA, top to bottom, to a RowScaler, which box-filters
// them into the bitmap at the size chosen (decodeSize) as they come, so no bitmap of the whole
// image is ever made; only the decoder's own memory is of the whole image where its format needs
// it (a HEIF picture, a GIF frame's palette indices).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/images/image.h"

namespace platform {

struct DecodeSize {
  uint32_t width = 0, height = 0;  // 0: even 1/8 of the image is over the pixel bound
};

/// The size a `width` × `height` image is decoded at: with `minLongestSide` 0 the full size, or
/// 1/2, 1/4 or 1/8 of it when the full size is over `maxPixels` (as a JPEG is decoded); otherwise
/// the least size whose longer side covers `minLongestSide` (the full size at most), halved while
/// it is over `maxPixels`, down to 1/8 of the full size.
[[nodiscard]] DecodeSize decodeSize(uint64_t width, uint64_t height, size_t maxPixels, uint32_t minLongestSide);

/// Whether a `kind` image of `width` × `height`, decoded at `size` (decodeSize under
/// `bounds.maxPixels`), and its decoder's own memory, `held` bytes, are within `bounds`: the
/// bitmap of `size` and its row sums (RowScaler::bytes) with `held` within `bounds.maxBytes`. When
/// not, the bound it passes is worded into `refusal` (when given) as one line naming the image's
/// own size.
[[nodiscard]] bool scaledDecodeFits(const char* kind, uint64_t width, uint64_t height, const DecodeSize& size,
                                    uint64_t held, const DecodeBounds& bounds, std::string* refusal);

/// Box-filters rows of `sourceWidth` RGBA pixels, handed over top to bottom, into a bitmap of
/// `width` × `height` (each at most the source's): each pixel is the mean of its box of source
/// pixels, as resampleImage (image_source.h) makes it.
class RowScaler {
 public:
  RowScaler(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height);

  /// What a scaler of `width` × `height` from rows `sourceWidth` wide holds: the bitmap and the
  /// sums of a row.
  [[nodiscard]] static uint64_t bytes(uint32_t sourceWidth, uint32_t width, uint32_t height);

  /// The next source row, `sourceWidth` RGBA pixels. Rows past the source's height are ignored.
  void addRow(const uint8_t* rgba);
  /// Whether every source row has been handed over.
  [[nodiscard]] bool complete() const { return nextRow_ == sourceHeight_; }
  /// The bitmap; rows not yet reached are zero (clear).
  [[nodiscard]] std::vector<uint8_t> take() { return std::move(pixels_); }
  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }

 private:
  uint32_t sourceWidth_, sourceHeight_, width_, height_;
  uint32_t nextRow_ = 0;     // the source row handed over next
  uint32_t outputRow_ = 0;   // the bitmap row being summed
  uint32_t rowsSummed_ = 0;  // source rows in its sums so far
  std::vector<uint32_t> columnStart_;  // each output column's first source column, and the end
  std::vector<uint32_t> sums_;
  std::vector<uint8_t> pixels_;
};

}  // namespace platform
