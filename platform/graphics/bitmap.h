// Bitmap images (`UIImage` over a `CGImage`): pixel bytes with the layout facts a reader needs
// (bits per component and pixel, row length, alpha layout, byte order, floating-point
// components) and a scale (pixels per point). Images this layer draws or loads are cairo image
// surfaces: 8 bits per component, 32 bits per pixel, premultiplied, alpha first, 32-bit
// little-endian. The graphics library is used only here and in drawing.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/object.h"
#include "platform/runtime/geometry.h"

namespace platform {

enum class AlphaInfo {
  None, PremultipliedLast, PremultipliedFirst, Last, First, NoneSkipLast, NoneSkipFirst, Only,
};
enum class ByteOrder { Default, Little16, Big16, Little32, Big32 };

struct BitmapLayout {
  size_t width = 0, height = 0;
  size_t bitsPerComponent = 8, bitsPerPixel = 32, bytesPerRow = 0;
  AlphaInfo alphaInfo = AlphaInfo::PremultipliedFirst;
  ByteOrder byteOrder = ByteOrder::Little32;
  bool floatComponents = false;
};

class Image final : public Object {
 public:
  Image(BitmapLayout layout, std::vector<uint8_t> bytes, double scale);

  /// A PNG file as an image of scale 1; null when the file cannot be read as PNG.
  [[nodiscard]] static Ref<Image> fromPNG(const std::string& path, double scale = 1);
  /// Writes the image as PNG (cairo layout only); false on failure.
  [[nodiscard]] bool writePNG(const std::string& path) const;

  [[nodiscard]] const BitmapLayout& layout() const { return layout_; }
  /// The pixel bytes (the data provider's copy); empty for an image without pixels.
  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] double scale() const { return scale_; }
  /// Size in points: pixels divided by the scale.
  [[nodiscard]] Size size() const;
  /// Red, green, blue and alpha (0…1, alpha not premultiplied) of pixel (x, y). Reads 8-bit
  /// components and 16-bit little-endian half floats (alpha only when premultiplied last), with
  /// the alpha first, last, skipped (alpha 1) or alone (black); with a 16- or 32-bit little-endian
  /// order a pixel's components are read from its last byte. False for other layouts, a pixel
  /// outside the bytes, or no bytes.
  [[nodiscard]] bool readPixel(size_t x, size_t y, double out[4]) const;
  /// Whether the bytes are in the layout of the drawing surfaces.
  [[nodiscard]] bool isSurfaceLayout() const;

  [[nodiscard]] std::string className() const override { return "UIImage"; }

  // The image name an application attached (`qm_imageName`), stored as a copy.
  [[nodiscard]] Ref<String> imageName() const;
  void setImageName(const Ref<String>& name) const;

 private:
  BitmapLayout layout_;
  std::vector<uint8_t> bytes_;
  double scale_;
  mutable std::shared_ptr<const String> name_;
};

}  // namespace platform
