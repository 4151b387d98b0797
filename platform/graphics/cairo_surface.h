// Between images and cairo image surfaces; used inside platform/graphics only.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <vector>

#include "platform/graphics/bitmap.h"

namespace platform {

/// A copy of an ARGB32 surface's pixels as an image with `alphaInfo` (premultiplied first, or
/// skipped first for opaque drawing).
[[nodiscard]] Ref<Image> imageFromSurface(cairo_surface_t* surface, double scale, AlphaInfo alphaInfo);

/// An image's pixels as a cairo surface (a copy, converted from other layouts); `surface` is null
/// for an empty image or one too large for a surface.
struct SurfaceCopy {
  std::vector<uint8_t> bytes;
  cairo_surface_t* surface = nullptr;
  explicit SurfaceCopy(const Image& image);
  ~SurfaceCopy() {
    if (surface) cairo_surface_destroy(surface);
  }
  SurfaceCopy(const SurfaceCopy&) = delete;
  SurfaceCopy& operator=(const SurfaceCopy&) = delete;
};

}  // namespace platform
