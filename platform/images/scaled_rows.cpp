// See scaled_rows.h.
#include "platform/images/scaled_rows.h"

#include <algorithm>
#include <cstring>

#include "platform/images/byte_counts.h"

namespace platform {

// Picks a reduced size for an image, checks that decoding at that size fits the memory bound, and
// averages the source rows down to it as they arrive. The size from decodeSize goes through
// scaledDecodeFits, where a zero side means refusal, before it shapes a RowScaler. Its constructor
// fixes the column boxes; addRow then gathers rows into one row of sums and writes a bitmap row
// whenever a box is full.
DecodeSize decodeSize(uint64_t width, uint64_t height, size_t maxPixels, uint32_t minLongestSide) {
  if (width == 0 || height == 0) return {};
  const uint64_t longest = std::max(width, height);
  // The share of the full size, as a fraction num / den.
  uint64_t num = 1, den = 1;
  if (minLongestSide > 0 && minLongestSide < longest) {
    num = minLongestSide;
    den = longest;
  }
  // Rounds up, so the longer side never falls short of the size asked for and no side becomes 0:
  // at 1000/4000, 3000 gives 750 and 3001 gives 751.
  const auto side = [&](uint64_t length) { return std::max<uint64_t>(1, (length * num + den - 1) / den); };
  while (side(width) * side(height) > maxPixels) {
    // Halved, down to 1/8 of the full size.
    if (num * 8 <= den) return {};
    den *= 2;
    // A halving that overshoots is pulled back to exactly 1/8, so that size is still tried: 1/5
    // becomes 1/10, then 1/8. If that is too large as well, the next pass returns the empty size.
    if (num * 8 < den) {
      num = 1;
      den = 8;
    }
  }
  return {static_cast<uint32_t>(side(width)), static_cast<uint32_t>(side(height))};
}

bool scaledDecodeFits(const char* kind, uint64_t width, uint64_t height, const DecodeSize& size, uint64_t held,
                      const DecodeBounds& bounds, std::string* refusal) {
  if (width == 0 || height == 0) return false;
  const std::string what = std::string(kind) + " of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
  if (size.width == 0 || size.height == 0) {
    if (refusal != nullptr) {
      *refusal = what + ", over the bound of " + std::to_string(bounds.maxPixels) + " pixels even at 1/8 of its size";
    }
    return false;
  }
  const uint64_t needed = held + RowScaler::bytes(static_cast<uint32_t>(width), size.width, size.height);
  if (needed > bounds.maxBytes) {
    if (refusal != nullptr) {
      *refusal = what + " needs " + megabytes(needed) + " to decode, over its bound of " + megabytes(bounds.maxBytes);
    }
    return false;
  }
  return true;
}

RowScaler::RowScaler(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight), width_(width), height_(height),
      columnStart_(size_t{width} + 1), pixels_(size_t{width} * height * 4) {
  // Needs a nonzero width. Ten source columns into 4 give starts 0, 2, 5, 7 and 10, the last
  // closing the final box. The 64-bit product avoids overflow.
  for (uint32_t x = 0; x <= width; ++x) columnStart_[x] = static_cast<uint32_t>(uint64_t{x} * sourceWidth / width);
  // Sums left empty are how addRow recognises the full size and copies rows directly.
  if (width != sourceWidth || height != sourceHeight) sums_.assign(size_t{width} * 4, 0);
}

uint64_t RowScaler::bytes(uint32_t sourceWidth, uint32_t width, uint32_t height) {
  const uint64_t sums = width == sourceWidth ? 0 : uint64_t{width} * 16;
  return uint64_t{width} * height * 4 + sums + (uint64_t{width} + 1) * 4;
}

void RowScaler::addRow(const uint8_t* rgba) {
  if (nextRow_ >= sourceHeight_) return;
  const uint32_t y = nextRow_++;
  if (sums_.empty()) {  // the full size: the row as it is
    std::memcpy(pixels_.data() + size_t{y} * width_ * 4, rgba, size_t{width_} * 4);
    return;
  }
  for (uint32_t x = 0; x < width_; ++x) {
    uint32_t* sum = &sums_[size_t{x} * 4];
    const uint32_t end = std::max(columnStart_[x + 1], columnStart_[x] + 1);
    for (uint32_t sx = columnStart_[x]; sx < end; ++sx) {
      const uint8_t* p = rgba + size_t{sx} * 4;
      sum[0] += p[0];
      sum[1] += p[1];
      sum[2] += p[2];
      sum[3] += p[3];
    }
  }
  ++rowsSummed_;
  // The bitmap row is complete once the last source row of its box is in.
  const uint32_t boxEnd =
      std::max<uint32_t>(static_cast<uint32_t>(uint64_t{outputRow_ + 1} * sourceHeight_ / height_),
                         static_cast<uint32_t>(uint64_t{outputRow_} * sourceHeight_ / height_) + 1);
  // With 10 source rows into 4, output row 1 covers rows 2 to 4, so it is written when y is 4.
  if (y + 1 < boxEnd && y + 1 < sourceHeight_) return;
  uint8_t* out = pixels_.data() + size_t{outputRow_} * width_ * 4;
  for (uint32_t x = 0; x < width_; ++x) {
    const uint32_t columns = std::max<uint32_t>(1, columnStart_[x + 1] - columnStart_[x]);
    const uint64_t n = uint64_t{columns} * rowsSummed_;
    // Half the divisor is added to round to nearest: a sum of 1004 over 9 pixels gives 112, not
    // 111.
    for (int c = 0; c < 4; ++c) out[size_t{x} * 4 + c] = static_cast<uint8_t>((sums_[size_t{x} * 4 + c] + n / 2) / n);
  }
  std::fill(sums_.begin(), sums_.end(), 0);
  rowsSummed_ = 0;
  if (outputRow_ + 1 < height_) ++outputRow_;
}

}  // namespace platform
