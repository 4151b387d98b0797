// Between images and cairo image surfaces; used inside platform/graphics only.
#pragma once

#include <cairo.h>

#include "platform/graphics/bitmap.h"

namespace platform {

/// A copy of an ARGB32 surface's pixels as an image with `alphaInfo` (premultiplied first, or
/// skipped first for opaque drawing).
[[nodiscard]] Ref<Image> imageFromSurface(cairo_surface_t* surface, double scale, AlphaInfo alphaInfo);

}  // namespace platform
