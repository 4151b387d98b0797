// Drawing a laid-out view tree on a canvas, and writing it as an 8-bit RGBA PNG.
#pragma once

#include <memory>
#include <string>

#include "platform/graphics/canvas.h"
#include "platform/ui/layout.h"

namespace platform::ui {

/// Draws the boxes on `canvas` (in points).
void draw(const Box& box, Canvas& canvas);

/// Lays out `view` in `size` points and draws it at `scale` on a transparent canvas; null for a
/// size or scale no canvas can have.
[[nodiscard]] std::unique_ptr<Canvas> render(const View& view, Size size, double scale,
                                             ColorScheme scheme = ColorScheme::Light);

/// `render`, then the PNG at `path`; false when either fails.
[[nodiscard]] bool renderPNG(const View& view, Size size, double scale, ColorScheme scheme, const std::string& path,
                             Ref<Error>* error = nullptr);

/// A colour as drawn in `scheme` (a dynamic colour resolved; Display P3 converted to sRGB).
[[nodiscard]] RGBA resolve(const Color& color, ColorScheme scheme);
/// The primary colour: black in light appearance, white in dark.
[[nodiscard]] RGBA primary(ColorScheme scheme);

}  // namespace platform::ui
