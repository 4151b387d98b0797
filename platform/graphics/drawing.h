// Drawing (`UIGraphicsImageRenderer`, `CGContext`, `CGGradient`): a renderer makes an image of a
// size and scale from a drawing block that gets a context; the context transforms, clips to an
// image used as a mask, and draws linear gradients.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/color.h"

namespace platform {

/// A gradient of colours at locations (0…1), in the colour space of its first colour.
struct Gradient {
  std::vector<Ref<Color>> colors;
  std::vector<double> locations;
};

class GraphicsContext {
 public:
  virtual ~GraphicsContext() = default;
  virtual void translate(double x, double y) = 0;
  virtual void scale(double x, double y) = 0;
  /// Limits further drawing to `rect` weighted by `mask`'s alpha; the mask's first pixel row
  /// lies at the rectangle's maximum y.
  virtual void clipToMask(const Rect& rect, const Image& mask) = 0;
  /// Draws the gradient along the line, extended before the start and after the end.
  virtual void drawLinearGradient(const Gradient& gradient, Point start, Point end) = 0;
};

/// Renders an image of `size` points at `scale` (pixels per point); null for an empty size or
/// a pixel buffer that cannot be made.
[[nodiscard]] Ref<Image> renderImage(Size size, double scale, bool opaque,
                                     const std::function<void(GraphicsContext&)>& draw);

}  // namespace platform
