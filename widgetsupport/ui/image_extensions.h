// Image operations of the interface kit: the colour under a point, row and column means, the
// share of opaque pixels, a gradient tint of an image's shape, rendering a new image, and the
// image's name.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/color.h"
#include "platform/graphics/drawing.h"
#include "widgetsupport/ui/gradient_layer_config.h"

namespace widgetsupport {

using platform::Image;
using platform::Ref;

/// The colour of the pixel under `point` (points; scaled, truncated and clamped to the edge
/// pixels). Reads 8-bit components and 16-bit little-endian half floats, with the alpha first,
/// last, skipped or alone, premultiplied or not; the clear colour for other layouts or no pixels.
[[nodiscard]] Ref<platform::Color> colorAtPoint(const Image& image, platform::Point point);
/// Mean of up to about 16 samples down pixel column `x`.
[[nodiscard]] Ref<platform::Color> avgColorInColumn(const Image& image, double x);
/// Mean of samples along pixel row `y` across `frame` (in steps of a quarter of its width).
[[nodiscard]] Ref<platform::Color> avgColorInRow(const Image& image, double y, platform::Rect frame);
/// Percentage (0…100, integer) of pixels whose 8-bit alpha exceeds `threshold`; 0 for an empty
/// image or one whose buffer would be too large.
[[nodiscard]] int64_t opaquePixelPercentageWithAlphaThreshold(const Image& image, int64_t threshold);
/// The image's shape filled with the configuration's gradient (null config: no colours, both
/// points at the origin); null when the image is empty.
[[nodiscard]] Ref<Image> tintImage(const Image& image, const QMGradientLayerConfig* config);
/// A new image of `size` points at `scale`, drawn by `draw`; null for an empty size.
[[nodiscard]] Ref<Image> QMImageWithSize(bool opaque, platform::Size size, double scale,
                                         const std::function<void(platform::GraphicsContext&)>& draw);

[[nodiscard]] inline Ref<platform::String> qm_imageName(const Image& image) { return image.imageName(); }
inline void setQm_imageName(const Image& image, const Ref<platform::String>& name) { image.setImageName(name); }

}  // namespace widgetsupport
