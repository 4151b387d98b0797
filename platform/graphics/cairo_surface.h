// Between images and cairo image surfaces; used inside platform/graphics only.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <string>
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

/// Writes ARGB32 pixels (premultiplied, native-endian, `stride` bytes a row) as an 8-bit PNG, RGB
/// when every pixel is opaque, else RGBA, through fs::writeFile: `path` gets its name only once the
/// file is complete, so a failure (told in `error`, naming `path` and the reason) leaves it as it
/// was. False without an error for no pixels. What Canvas::writePNG and Image::writePNG share.
[[nodiscard]] bool writeSurfacePNG(const unsigned char* pixels, uint32_t width, uint32_t height, size_t stride,
                                   const std::string& path, Ref<Error>* error);

}  // namespace platform
