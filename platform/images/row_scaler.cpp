// See row_scaler.h.
#include "platform/images/row_scaler.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/images/decoded_image.h"
#include "platform/images/orientation.h"

namespace platform {

void populatePages(void* at, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  constexpr size_t kPage = 4096;
  constexpr size_t kLeast = 64 * kPage;  // below it, the traps saved do not pay for the call
  if (at == nullptr || bytes < kLeast) return;
  // The whole pages inside the block: those on its edges may hold other blocks.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(at) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(kPage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

RowScaler::RowScaler(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height,
                     std::optional<SourceWindow> window)
    : sourceWidth_(std::max<uint32_t>(1, sourceWidth)),
      sourceHeight_(std::max<uint32_t>(1, sourceHeight)),
      width_(std::max<uint32_t>(1, width)),
      height_(std::max<uint32_t>(1, height)),
      window_(window.value_or(SourceWindow{0, 0, static_cast<double>(sourceWidth_), static_cast<double>(sourceHeight_)})),
      windowed_(window.has_value()),
      x0_(width_),
      x1_(width_) {
  uint32_t widestBox = 1;
  for (uint32_t x = 0; x < width_; ++x) {
    x0_[x] = std::min(edge(x, width_, window_.left, window_.width, sourceWidth_), sourceWidth_ - 1);
    x1_[x] = std::max(x0_[x] + 1, edge(x + 1, width_, window_.left, window_.width, sourceWidth_));
    widestBox = std::max(widestBox, x1_[x] - x0_[x]);
  }
  sums_.resize(size_t{endColumn() - firstColumn()} * 4);
  reciprocal_.resize(size_t{widestBox} + 1);
}

uint32_t RowScaler::edge(uint32_t i, uint32_t count, double start, double span, uint32_t limit) const {
  // The whole source's edges rounded down, exactly (a quotient of whole numbers is rounded to the
  // double nearest it, never across a whole number); a window's, whose edges may fall anywhere in a
  // pixel, to the nearest.
  const double at = std::floor(start + static_cast<double>(i) * span / count + (windowed_ ? 0.5 : 0));
  return at <= 0 ? 0 : at >= limit ? limit : static_cast<uint32_t>(at);
}

uint32_t RowScaler::firstRow(uint32_t y) const {
  return std::min(edge(y, height_, window_.top, window_.height, sourceHeight_), sourceHeight_ - 1);
}

uint32_t RowScaler::endRow(uint32_t y) const {
  return std::max(firstRow(y) + 1, edge(y + 1, height_, window_.top, window_.height, sourceHeight_));
}

void RowScaler::add(const uint8_t* row) {
  // Contiguous, so the compiler vectorises it. Each colour is weighted by its pixel's alpha.
  const size_t count = sums_.size();
  uint64_t* sums = sums_.data();
  row += size_t{firstColumn()} * 4;
  if (rows_ == 0) std::fill(sums_.begin(), sums_.end(), 0);
  for (size_t i = 0; i < count; i += 4) {
    const uint32_t alpha = row[i + 3];
    sums[i + 0] += uint32_t{row[i + 0]} * alpha;
    sums[i + 1] += uint32_t{row[i + 1]} * alpha;
    sums[i + 2] += uint32_t{row[i + 2]} * alpha;
    sums[i + 3] += alpha;
  }
  ++rows_;
}

void RowScaler::emit(uint8_t* out, std::ptrdiff_t pixelStep) {
  if (rows_ == 0) std::fill(sums_.begin(), sums_.end(), 0);
  const uint64_t rows = std::max<uint32_t>(1, rows_);
  // An opaque box (every photo's) divides by its area through a reciprocal, one a box width.
  for (size_t boxWidth = 1; boxWidth < reciprocal_.size(); ++boxWidth) {
    reciprocal_[boxWidth] = (uint64_t{1} << 32) / (boxWidth * rows) + 1;
  }
  for (uint32_t x = 0; x < width_; ++x, out += pixelStep * 4) {
    uint64_t sum[4] = {0, 0, 0, 0};
    for (uint32_t sx = x0_[x] - firstColumn(); sx < x1_[x] - firstColumn(); ++sx) {
      const uint64_t* p = &sums_[size_t{sx} * 4];
      sum[0] += p[0];
      sum[1] += p[1];
      sum[2] += p[2];
      sum[3] += p[3];
    }
    const uint64_t boxWidth = x1_[x] - x0_[x];
    const uint64_t area = boxWidth * rows;
    const uint64_t alpha = sum[3];
    if (alpha == 255 * area) {
      // Each colour sum is 255 times the plain sum of the box's values.
      const uint64_t r = reciprocal_[boxWidth];
      for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(((sum[c] / 255 + area / 2) * r) >> 32);
      out[3] = 255;
      continue;
    }
    if (alpha == 0) {
      std::memset(out, 0, 4);
      continue;
    }
    // The colour: the alpha-weighted mean; the alpha: the plain mean; each rounded to nearest.
    for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(std::min<uint64_t>(255, (sum[c] + alpha / 2) / alpha));
    out[3] = static_cast<uint8_t>((alpha + area / 2) / area);
  }
  rows_ = 0;
}

ScaledBitmap::ScaledBitmap(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height, uint32_t turned,
                           std::optional<SourceWindow> window)
    : sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      width_(std::min(width, sourceWidth)),
      height_(std::min(height, sourceHeight)),
      turned_(turned >= 2 && turned <= 8 ? turned : 1) {
  const bool swapped = orientationSwapsSides(turned_);
  if (window) {
    // No larger than the window, upright (a side a whole number of pixels but for the double's
    // rounding counted whole).
    const auto within = [](uint32_t side, double windowSide) {
      return std::max<uint32_t>(1, std::min<uint32_t>(side, static_cast<uint32_t>(std::max(1.0, std::floor(windowSide + 1e-6)))));
    };
    width_ = within(width_, swapped ? window->height : window->width);
    height_ = within(height_, swapped ? window->width : window->height);
  }
  madeWidth_ = width_;
  madeHeight_ = height_;
  // Written whole (zeroed, then each row made): its pages mapped at once.
  pixels_.reserve(size_t{width_} * height_ * 4);
  populatePages(pixels_.data(), pixels_.capacity());
  pixels_.resize(size_t{width_} * height_ * 4);
  if (swapped) {
    // Its rows come as stored: the sides swapped.
    std::swap(sourceWidth_, sourceHeight_);
    std::swap(madeWidth_, madeHeight_);
  }
  if (window || madeWidth_ != sourceWidth_ || madeHeight_ != sourceHeight_) {
    scaler_.emplace_back(sourceWidth_, sourceHeight_, madeWidth_, madeHeight_, window);
  }
}

ScaledBitmap::ScaledBitmap(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height, RowSink sink)
    : sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      width_(std::min(width, sourceWidth)),
      height_(std::min(height, sourceHeight)),
      madeWidth_(width_),
      madeHeight_(height_),
      sink_(std::move(sink)) {
  if (width_ != sourceWidth_ || height_ != sourceHeight_) {
    scaler_.emplace_back(sourceWidth, sourceHeight, width_, height_);
    pixels_.resize(size_t{width_} * 4);
  }
}

void ScaledBitmap::made(const uint8_t* row) {
  if (sink_) {
    sink_(y_, row);
  } else if (row != pixels_.data() + size_t{y_} * width_ * 4) {
    std::memcpy(pixels_.data() + size_t{y_} * width_ * 4, row, size_t{width_} * 4);
  }
  ++y_;
}

uint8_t* ScaledBitmap::turnedRow(std::ptrdiff_t& pixelStep) {
  // The row's first pixel and the step to its next (modular: a step back is a negative one).
  const uint64_t first = uprightIndex(0, y_, madeWidth_, madeHeight_, turned_);
  const uint64_t second = uprightIndex(1, y_, madeWidth_, madeHeight_, turned_);
  pixelStep = static_cast<std::ptrdiff_t>(static_cast<int64_t>(second - first));
  return pixels_.data() + first * 4;
}

void ScaledBitmap::addRow(const uint8_t* rgba) {
  if (sourceRow_ >= sourceHeight_ || y_ >= madeHeight_) return;
  if (scaler_.empty()) {  // the full size: the row as it is
    ++sourceRow_;
    if (turned_ == 1) {
      made(rgba);
      return;
    }
    std::ptrdiff_t step = 1;
    uint8_t* out = turnedRow(step);
    for (uint32_t x = 0; x < madeWidth_; ++x, out += step * 4) std::memcpy(out, rgba + size_t{x} * 4, 4);
    ++y_;
    return;
  }
  RowScaler& scaler = scaler_.front();
  // Scaled down, the boxes of successive rows follow one another; rows above the window are passed.
  if (sourceRow_ < scaler.firstRow(0)) {
    ++sourceRow_;
    return;
  }
  scaler.add(rgba);
  if (++sourceRow_ < scaler.endRow(y_)) return;
  if (turned_ != 1) {
    // Written turned as it is scaled: its pixels a step apart (converted first in a row of their own).
    std::ptrdiff_t step = 1;
    uint8_t* out = turnedRow(step);
    if (!conversion_) {
      scaler.emit(out, step);
    } else {
      converted_.resize(size_t{madeWidth_} * 4);
      scaler.emit(converted_.data());
      conversion_(converted_.data(), madeWidth_);
      for (uint32_t x = 0; x < madeWidth_; ++x, out += step * 4) std::memcpy(out, converted_.data() + size_t{x} * 4, 4);
    }
    ++y_;
    return;
  }
  uint8_t* out = sink_ ? pixels_.data() : pixels_.data() + size_t{y_} * width_ * 4;
  scaler.emit(out);
  if (conversion_) conversion_(out, madeWidth_);
  made(out);
}

bool ScaledBitmap::convertMadeRows(RowConversion conversion) {
  if (scaler_.empty() || sourceRow_ != 0) return false;
  conversion_ = std::move(conversion);
  return true;
}

uint8_t* ScaledBitmap::wholePixels() {
  if (sink_ || !scaler_.empty() || turned_ != 1 || y_ != 0) return nullptr;
  sourceRow_ = sourceHeight_;
  y_ = height_;
  return pixels_.data();
}

Ref<DecodedImage> resampleImage(const DecodedImage& image, uint32_t width, uint32_t height) {
  const uint32_t sw = image.width();
  const uint32_t sh = image.height();
  if (width == 0 || height == 0 || sw == 0 || sh == 0 || image.rgba().size() != size_t{sw} * sh * 4) return nullptr;
  if (uint64_t{width} * height > DecodedImage::kMaxPixels) return nullptr;
  if (width == sw && height == sh) return std::make_shared<DecodedImage>(sw, sh, image.rgba(), image.colorProfile());
  // Each output row averages the source rows of its box (RowScaler).
  RowScaler scaler(sw, sh, width, height);
  const uint8_t* src = image.rgba().data();
  const size_t rowBytes = size_t{sw} * 4;
  std::vector<uint8_t> out(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t sy = scaler.firstRow(y); sy < scaler.endRow(y); ++sy) scaler.add(src + size_t{sy} * rowBytes);
    scaler.emit(out.data() + size_t{y} * width * 4);
  }
  return std::make_shared<DecodedImage>(width, height, std::move(out), image.colorProfile());
}

}  // namespace platform
