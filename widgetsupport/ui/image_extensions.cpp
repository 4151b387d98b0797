// Pixel reading, sampling means, opaque-pixel share and gradient tint.
#include "widgetsupport/ui/image_extensions.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include "widgetsupport/ui/color_extensions.h"

namespace widgetsupport {

using platform::Color;

namespace {

// Truncates a coordinate to a pixel index within the image. With count 100, 99.9 gives 99, 250
// gives 99 and -3 gives 0. The count must be at least 1, since count - 1 would wrap around at
// zero; colorAtPoint checks for empty images first.
size_t clampIndex(double v, size_t count) {
  if (!(v > 0)) return 0;  // negatives and NaN
  const double t = std::trunc(v);
  // The comparison is made in double before the cast, because casting an infinite or too large
  // double to an integer is undefined.
  return t >= static_cast<double>(count - 1) ? count - 1 : static_cast<size_t>(t);
}

}  // namespace

Ref<Color> colorAtPoint(const Image& image, platform::Point point) {
  const auto& l = image.layout();
  if (l.width == 0 || l.height == 0) return Color::clear();
  const size_t x = clampIndex(point.x * image.scale(), l.width);
  const size_t y = clampIndex(point.y * image.scale(), l.height);
  double c[4];
  if (!image.readPixel(x, y, c)) return Color::clear();
  return Color::rgb(c[0], c[1], c[2], c[3]);
}

Ref<Color> avgColorInColumn(const Image& image, double x) {
  const size_t height = image.layout().height;
  // Integer division sets the sample count: height 100 gives step 6 and 17 samples, while height
  // 31 gives step 1 and 31 samples.
  const size_t step = height > 16 ? height / 16 : 1;
  std::vector<Ref<Color>> samples;
  for (size_t y = 0; y < height; y += step) samples.push_back(colorAtPoint(image, {x, static_cast<double>(y)}));
  return avgColorFromArray(samples);
}

Ref<Color> avgColorInRow(const Image& image, double y, platform::Rect frame) {
  const double width = frame.size.width;
  // Width 10 gives step 2 and, from x 0, five samples; a width of 4 or less steps by single units.
  // The step must stay at least 1 or the loop below would not advance.
  const int64_t step = width > 4 ? static_cast<int64_t>(width / 4) : 1;
  const double endX = std::min(frame.origin.x + width, static_cast<double>(image.layout().width));
  std::vector<Ref<Color>> samples;
  // A start that is NaN or infinite cannot be cast to an integer. The samples then stay empty and
  // the mean is the clear colour.
  if (std::isfinite(frame.origin.x) && std::isfinite(endX)) {
    for (int64_t x = static_cast<int64_t>(frame.origin.x); static_cast<double>(x) < endX; x += step) {
      samples.push_back(colorAtPoint(image, {static_cast<double>(x), y}));
    }
  }
  return avgColorFromArray(samples);
}

int64_t opaquePixelPercentageWithAlphaThreshold(const Image& image, int64_t threshold) {
  const size_t width = image.layout().width, height = image.layout().height;
  if (width == 0 || height == 0) return 0;
  // The RGBA8 buffer is 4 × width × height bytes: refuse sizes that overflow or cannot be had.
  size_t pixels = 0, bytes = 0;
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, size_t{4}, &bytes)) return 0;
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(bytes);
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::length_error&) {
    return 0;
  }
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      double c[4] = {0, 0, 0, 0};
      // A pixel that cannot be read keeps its zero bytes and so counts as transparent.
      if (!image.readPixel(x, y, c)) continue;
      uint8_t* px = &buffer[4 * (y * width + x)];
      for (int i = 0; i < 4; ++i) {
        // Colour is stored premultiplied, but the count below looks at alpha alone. Alpha 0.5
        // becomes 127.5, which lround turns into 128.
        const double premultiplied = i < 3 ? c[i] * c[3] : c[3];
        px[i] = static_cast<uint8_t>(std::lround(std::clamp(premultiplied, 0.0, 1.0) * 255));
      }
    }
  }
  size_t count = 0;
  // Starts at 3 and steps by 4 to visit the alpha bytes. The comparison is strict, so threshold
  // 255 counts nothing and a negative threshold counts all pixels.
  for (size_t i = 3; i < buffer.size(); i += 4) {
    if (buffer[i] > threshold) ++count;
  }
  // The division truncates: 2 of 3 pixels give 66. The early return for empty images keeps the
  // divisor above zero.
  return static_cast<int64_t>(count * 100 / (bytes / 4));
}

Ref<Image> QMImageWithSize(bool opaque, platform::Size size, double scale,
                           const std::function<void(platform::GraphicsContext&)>& draw) {
  if (size.width == 0 || size.height == 0) return nullptr;
  return platform::renderImage(size, scale, opaque, draw);
}

Ref<Image> tintImage(const Image& image, const QMGradientLayerConfig* config) {
  const platform::Size size = image.size();
  platform::Gradient gradient;
  platform::Point start, end;
  if (config) {
    if (config->gradientColors) {
      for (const auto& c : *config->gradientColors) gradient.colors.push_back(platform::cast<Color>(c));
    }
    if (config->gradientLocations) {
      for (const auto& n : *config->gradientLocations) {
        auto number = platform::cast<platform::Number>(n);
        // An entry that is not a number becomes location 0 instead of being dropped, so later
        // locations keep their index and still match their colours.
        gradient.locations.push_back(number ? number->floatValue() : 0.0f);
      }
    }
    // Unit coordinates become points: (0.5, 0) in a 200 by 100 image is (100, 0).
    start = {config->startPoint.x * size.width, config->startPoint.y * size.height};
    end = {config->endPoint.x * size.width, config->endPoint.y * size.height};
  }
  return QMImageWithSize(false, size, image.scale(), [&](platform::GraphicsContext& context) {
    // Together with the scale below, this maps y to height - y, so at height 100 a y of 30 lands
    // at 70. The flip applies to the mask and to the gradient's axis alike.
    context.translate(0, size.height);
    context.scale(1, -1);
    // The clip must be set before the gradient is drawn, as it limits the paint to the image's
    // shape. The rest stays transparent because the image is rendered as not opaque.
    context.clipToMask({{0, 0}, size}, image);
    context.drawLinearGradient(gradient, start, end);
  });
}

}  // namespace widgetsupport
