// Bitmap images (`UIImage` over a `CGImage`): pixel bytes with the layout facts a reader needs
// (bits per component and pixel, row length, alpha layout, byte order, floating-point
// components) and a scale (pixels per point). Images this layer draws or loads are cairo image
// surfaces: 8 bits per component, 32 bits per pixel, premultiplied, alpha first, 32-bit
// little-endian. The graphics library is used only here and in drawing.cpp. PNG files are decoded by
// the image layer's one PNG decoder (platform/images/image.h) and drawn in sRGB: an embedded
// profile is converted, a gAMA chunk applied, as every other reader of images does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/object.h"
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

class Bundle;
class DecodedImage;

class Image final : public Object {
 public:
  /// The largest PNG file fromPNG reads (a widget's images are a few KB).
  static constexpr uint64_t kMaxPNGFileBytes = 64u << 20;

  Image(BitmapLayout layout, std::vector<uint8_t> bytes, double scale);

  /// A PNG file (of at most kMaxPNGFileBytes) as an image of `scale`; null when the file cannot be
  /// read as PNG.
  [[nodiscard]] static Ref<Image> fromPNG(const std::string& path, double scale = 1);
  /// `imageNamed:` in `bundle`: the PNG resource `name` (a ".png" ending taken off) in
  /// `subdirectory` at scale 3 ("name@3x.png"), else the nearest smaller one; null when none reads.
  [[nodiscard]] static Ref<Image> imageNamed(const Bundle& bundle, std::string_view name,
                                             std::string_view subdirectory = "");
  /// PNG bytes in memory as an image of `scale`; null when they do not decode as PNG, or are over
  /// DecodedImage::kMaxPixels. The caller checks the declared size first: the whole bitmap is
  /// allocated.
  [[nodiscard]] static Ref<Image> fromPNGData(const uint8_t* bytes, size_t size, double scale = 1);
  /// A decoded image as it is drawn, of `scale`: its pixels in sRGB (DecodedImage::inSRGB),
  /// premultiplied, in the drawing surfaces' layout; null for null.
  [[nodiscard]] static Ref<Image> fromDecodedImage(const Ref<DecodedImage>& image, double scale = 1);
  /// `animatedImageWithImages:duration:`: an image showing `images` in turn over `duration`
  /// seconds; its own pixels, size and scale are the first image's. Null for no images.
  [[nodiscard]] static Ref<Image> animatedImage(std::vector<Ref<Image>> images, double duration);
  /// Writes the image as PNG (cairo layout only) as Canvas::writePNG does: complete or not at all,
  /// a failure told in `error` (when given) naming `path` and the reason; false on failure.
  [[nodiscard]] bool writePNG(const std::string& path, Ref<Error>* error = nullptr) const;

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

  /// The frames of an animated image (empty for a still one) and their total duration.
  [[nodiscard]] const std::vector<Ref<Image>>& images() const { return images_; }
  [[nodiscard]] double duration() const { return duration_; }

  [[nodiscard]] std::string className() const override { return "UIImage"; }

  // The image name an application attached (`qm_imageName`), stored as a copy.
  [[nodiscard]] Ref<String> imageName() const;
  void setImageName(const Ref<String>& name) const;

 private:
  BitmapLayout layout_;
  std::vector<uint8_t> bytes_;
  double scale_;
  std::vector<Ref<Image>> images_;
  double duration_ = 0;
  mutable std::shared_ptr<const String> name_;
};

/// A bitmap context of scale 1 (`UIGraphicsBeginImageContextWithOptions`) whose memory a decoder
/// may fill directly: width × height pixels in the drawing surfaces' layout (premultiplied B, G,
/// R, A bytes; the alpha byte ignored when opaque), cleared. The memory becomes the image's
/// pixels without a copy.
class BitmapContext {
 public:
  BitmapContext(size_t width, size_t height, bool opaque);
  [[nodiscard]] uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] size_t bytesPerRow() const { return layout_.bytesPerRow; }
  [[nodiscard]] size_t byteCount() const { return bytes_.size(); }
  /// `UIGraphicsGetImageFromCurrentImageContext` wrapped at `scale`: the image takes the memory
  /// over, and the context is empty afterwards.
  [[nodiscard]] Ref<Image> takeImage(double scale);

 private:
  BitmapLayout layout_;
  std::vector<uint8_t> bytes_;
};

}  // namespace platform
