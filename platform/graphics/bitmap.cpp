// Images over cairo image surfaces: PNG input (through the image layer's decoder) and output.
#include "platform/graphics/bitmap.h"

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "platform/app/bundle.h"
#include "platform/files/file_system.h"
#include "platform/formats/image_signature.h"
#include "platform/graphics/cairo_surface.h"
#include "platform/images/image.h"

namespace platform {

namespace {

// Decodes an IEEE half float: 1 sign bit, 5 exponent bits, 10 mantissa bits. For 0x3800 the
// exponent is 14 and the mantissa 0, so the result is 1024 × 2^-11 = 0.5.
double halfToDouble(uint16_t h) {
  const int sign = (h >> 15) & 1, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  double v;
  // Zero and subnormals have no implied leading bit, so 1024 is not added: 0x0001 is 2^-24.
  if (exponent == 0) v = std::ldexp(mantissa, -24);
  else if (exponent == 31) v = mantissa ? NAN : INFINITY;
  else v = std::ldexp(mantissa + 1024, exponent - 25);
  return sign ? -v : v;
}

bool isPremultiplied(AlphaInfo a) { return a == AlphaInfo::PremultipliedFirst || a == AlphaInfo::PremultipliedLast; }
// None and Only belong to neither the first nor the last group; readPixel deals with them
// separately.
bool alphaLast(AlphaInfo a) {
  return a == AlphaInfo::PremultipliedLast || a == AlphaInfo::Last || a == AlphaInfo::NoneSkipLast;
}
bool alphaFirst(AlphaInfo a) {
  return a == AlphaInfo::PremultipliedFirst || a == AlphaInfo::First || a == AlphaInfo::NoneSkipFirst;
}
bool skipped(AlphaInfo a) { return a == AlphaInfo::NoneSkipFirst || a == AlphaInfo::NoneSkipLast; }

}  // namespace

// Rejects unusable layouts, then takes one of two paths: half floats or 8-bit components. All the
// checks come before the first write, so `out` is untouched when the result is false.
bool Image::readPixel(size_t x, size_t y, double out[4]) const {
  const auto& l = layout_;
  const auto& bytes = bytes_;
  if (bytes.empty() || l.width == 0 || l.height == 0 || l.bitsPerComponent == 0) return false;
  if (l.bitsPerComponent > l.bitsPerPixel || l.bitsPerPixel % 8 != 0) return false;
  const size_t pixelBytes = l.bitsPerPixel / 8;
  // With 4-byte pixels and 40-byte rows, pixel (2, 1) starts at 40 + 8 = 48 and needs 52 bytes.
  // Only the pixel's own bytes must exist, so the last row may lack its padding.
  const size_t offset = y * l.bytesPerRow + x * pixelBytes;
  if (offset + pixelBytes > bytes.size()) return false;
  const uint8_t* p = bytes.data() + offset;
  const bool little = l.byteOrder == ByteOrder::Little16 || l.byteOrder == ByteOrder::Little32;

  if (l.bitsPerComponent == 16 && l.floatComponents && l.byteOrder == ByteOrder::Little16) {
    if (pixelBytes < 8) return false;
    // Each half is stored low byte first. Values are not clamped, so a component outside 0…1 comes
    // through as stored.
    for (int i = 0; i < 4; ++i) out[i] = halfToDouble(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
    if (l.alphaInfo != AlphaInfo::PremultipliedLast) out[3] = 1;
    else if (out[3] > 0) for (int i = 0; i < 3; ++i) out[i] /= out[3];
    return true;
  }
  if (l.bitsPerComponent != 8 || l.floatComponents) return false;

  const size_t components = pixelBytes;
  // Little-endian order reverses the whole pixel: in the surface layout's B, G, R, A bytes,
  // component 0 is p[3], the alpha, and component 1 is p[2], the red.
  auto component = [&](size_t i) { return (little ? p[pixelBytes - 1 - i] : p[i]) / 255.0; };
  if (l.alphaInfo == AlphaInfo::Only) {
    out[0] = out[1] = out[2] = 0;
    out[3] = component(0);
    return true;
  }
  const bool hasAlphaSlot = l.alphaInfo != AlphaInfo::None;
  // A skipped alpha still takes up a slot, so a 4-byte pixel has three colours either way. With
  // None every byte is a colour, and the loop below reads at most three.
  const size_t colourCount = hasAlphaSlot ? components - 1 : components;
  const size_t first = alphaFirst(l.alphaInfo) ? 1 : 0;
  double alpha = 1;
  if (hasAlphaSlot && !skipped(l.alphaInfo)) {
    alpha = alphaFirst(l.alphaInfo) ? component(0) : (alphaLast(l.alphaInfo) ? component(components - 1) : 1);
  }
  for (size_t i = 0; i < 3; ++i) out[i] = i < colourCount ? component(first + i) : 0;
  out[3] = alpha;
  // Undoes the premultiplication: red 64 with alpha 128 reads as 0.5. A fully transparent pixel is
  // left alone, as there is nothing to divide by.
  if (isPremultiplied(l.alphaInfo) && alpha > 0) for (int i = 0; i < 3; ++i) out[i] /= alpha;
  return true;
}


// A zero, negative or NaN scale becomes 1, because size() divides by it.
Image::Image(BitmapLayout layout, std::vector<uint8_t> bytes, double scale)
    : layout_(layout), bytes_(std::move(bytes)), scale_(scale > 0 ? scale : 1) {}

namespace {

/// `c` × `alpha` / 255, rounded.
uint8_t premultiplied(uint32_t c, uint32_t alpha) {
  // Divides by 255 without a division; the 128 makes it round to nearest. For 255 × 128, t is
  // 32768, and (128 + 32768) >> 8 gives 128.
  const uint32_t t = c * alpha + 128;
  return static_cast<uint8_t>(((t >> 8) + t) >> 8);
}

}  // namespace

Ref<Image> Image::imageNamed(const Bundle& bundle, std::string_view name, std::string_view subdirectory) {
  // The length test keeps a name that is just ".png" from becoming empty.
  if (name.size() > 4 && name.substr(name.size() - 4) == ".png") name.remove_suffix(4);
  // Looks for "icon@3x", "icon@2x", then "icon". The scale found goes to the image, so a
  // 90-pixel-wide @3x file is 30 points wide.
  for (int scale = 3; scale >= 1; --scale) {
    std::string file(name);
    if (scale > 1) file += "@" + std::to_string(scale) + "x";
    if (std::optional<std::string> path = bundle.pathForResource(file, "png", subdirectory)) {
      return fromPNG(*path, scale);
    }
  }
  return nullptr;
}

Ref<Image> Image::fromPNG(const std::string& path, double scale) {
  std::optional<std::string> bytes = fs::readFile(path, {.maxBytes = kMaxPNGFileBytes});
  if (!bytes) return nullptr;
  return fromPNGData(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), scale);
}

Ref<Image> Image::fromPNGData(const uint8_t* bytes, size_t size, double scale) {
  // The signature is tested before decoding, so data in another format is refused whatever the
  // decoder could make of it.
  if (bytes == nullptr || imageSignatureOf(bytes, size) != ImageSignature::png) return nullptr;
  return fromDecodedImage(DecodedImage::imageWithBytes(bytes, size, DecodedImage::kMaxPixels), scale);
}

Ref<Image> Image::fromDecodedImage(const Ref<DecodedImage>& decoded, double scale) {
  const Ref<DecodedImage> image = DecodedImage::inSRGB(decoded);
  if (!image) return nullptr;
  BitmapLayout layout;
  layout.width = image->width();
  layout.height = image->height();
  layout.bytesPerRow = layout.width * 4;  // cairo's ARGB32 stride: 4-byte pixels need no padding
  layout.alphaInfo = AlphaInfo::PremultipliedFirst;
  const std::vector<uint8_t>& rgba = image->rgba();
  std::vector<uint8_t> bgra(rgba.size());
  // Straight R, G, B, A becomes premultiplied B, G, R, A, the memory order of a little-endian
  // ARGB32 word: 255, 0, 0, 128 turns into 0, 0, 128, 128.
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const uint32_t alpha = rgba[i + 3];
    bgra[i + 0] = premultiplied(rgba[i + 2], alpha);
    bgra[i + 1] = premultiplied(rgba[i + 1], alpha);
    bgra[i + 2] = premultiplied(rgba[i + 0], alpha);
    bgra[i + 3] = static_cast<uint8_t>(alpha);
  }
  return std::make_shared<Image>(layout, std::move(bgra), scale);
}

Ref<Image> Image::animatedImage(std::vector<Ref<Image>> images, double duration) {
  // Only the first frame is tested for null, since its pixels are copied; later frames are stored
  // as given.
  if (images.empty() || !images.front()) return nullptr;
  const Image& first = *images.front();
  auto image = std::make_shared<Image>(first.layout_, first.bytes_, first.scale_);
  image->images_ = std::move(images);
  image->duration_ = duration;
  return image;
}

BitmapContext::BitmapContext(size_t width, size_t height, bool opaque) {
  layout_.width = width;
  layout_.height = height;
  layout_.bytesPerRow = width * 4;  // cairo's ARGB32 stride: 4-byte pixels need no padding
  layout_.alphaInfo = opaque ? AlphaInfo::NoneSkipFirst : AlphaInfo::PremultipliedFirst;
  // resize fills with zeros, which is transparent, or black when the context is opaque.
  bytes_.resize(layout_.bytesPerRow * height);
}

// The layout is copied into the image before it is zeroed here. A pointer obtained earlier from
// data() now points into the image's pixels.
Ref<Image> BitmapContext::takeImage(double scale) {
  auto image = std::make_shared<Image>(layout_, std::move(bytes_), scale);
  // A moved-from vector has no guaranteed content; clearing it makes byteCount() reliably 0.
  bytes_.clear();
  layout_.width = layout_.height = layout_.bytesPerRow = 0;
  return image;
}

Ref<Image> imageFromSurface(cairo_surface_t* surface, double scale, AlphaInfo alphaInfo) {
  // Drawing cairo still holds back must reach memory before the pixels are read.
  cairo_surface_flush(surface);
  BitmapLayout layout;
  layout.width = static_cast<size_t>(cairo_image_surface_get_width(surface));
  layout.height = static_cast<size_t>(cairo_image_surface_get_height(surface));
  layout.bytesPerRow = static_cast<size_t>(cairo_image_surface_get_stride(surface));
  layout.alphaInfo = alphaInfo;
  const uint8_t* data = cairo_image_surface_get_data(surface);
  // Copies whole rows, padding included, so the image does not depend on the surface's lifetime.
  std::vector<uint8_t> bytes(data, data + layout.bytesPerRow * layout.height);
  return std::make_shared<Image>(layout, std::move(bytes), scale);
}

// The row length must equal cairo's stride exactly, 40 bytes for 10 pixels, but extra bytes after
// the last row are accepted.
bool Image::isSurfaceLayout() const {
  return layout_.bitsPerComponent == 8 && layout_.bitsPerPixel == 32 && !layout_.floatComponents &&
         (layout_.alphaInfo == AlphaInfo::PremultipliedFirst || layout_.alphaInfo == AlphaInfo::NoneSkipFirst) &&
         layout_.byteOrder == ByteOrder::Little32 &&
         layout_.bytesPerRow ==
             static_cast<size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(layout_.width))) &&
         bytes_.size() >= layout_.bytesPerRow * layout_.height;
}

bool Image::writePNG(const std::string& path, Ref<Error>* error) const {
  // Another layout is refused before `error` is touched, so false can come back without an error
  // set.
  if (!isSurfaceLayout()) return false;
  return writeSurfacePNG(bytes_.data(), layout_.width, layout_.height, layout_.bytesPerRow, path, error);
}

Size Image::size() const {
  return {static_cast<double>(layout_.width) / scale_, static_cast<double>(layout_.height) / scale_};
}

Ref<String> Image::imageName() const {
  // The name can change on a const image, so reads and writes go through atomic shared_ptr
  // operations. The caller gets a new String, and changing it does not affect the stored one.
  auto name = std::atomic_load(&name_);
  return name ? std::make_shared<String>(name->utf8()) : nullptr;
}

void Image::setImageName(const Ref<String>& name) const {
  // A null name clears the stored one.
  std::shared_ptr<const String> copy = name ? std::make_shared<String>(name->utf8()) : nullptr;
  std::atomic_store(&name_, copy);
}

}  // namespace platform
