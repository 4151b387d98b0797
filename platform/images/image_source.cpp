// See image_source.h.
#include "platform/images/image_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/images/jpeg_coding.h"

namespace platform {

namespace {

bool flag(const Ref<Dictionary>& options, const char* key) {
  if (!options) return false;
  auto value = cast<Number>(options->objectForKey(key));
  return value && value->boolValue();
}

}  // namespace

Ref<ImageSource> ImageSource::createWithData(Ref<Data> data) {
  if (!data) return nullptr;
  std::optional<ImageMetadata> metadata = readImageMetadata(data->bytes().data(), data->bytes().size());
  if (!metadata) return nullptr;
  return std::make_shared<ImageSource>(std::move(data), std::move(*metadata));
}

Ref<Dictionary> ImageSource::copyPropertiesAtIndex(size_t index) const {
  if (index >= count()) return nullptr;
  auto properties = MutableDictionary::make();
  if (metadata_.width > 0) {
    properties->setObject(num(metadata_.width), kCGImagePropertyPixelWidth);
    properties->setObject(num(metadata_.height), kCGImagePropertyPixelHeight);
  }
  if (metadata_.exif.orientation) properties->setObject(num(*metadata_.exif.orientation), kCGImagePropertyOrientation);
  if (metadata_.exif.orientation || metadata_.exif.model) {
    auto tiff = MutableDictionary::make();
    if (metadata_.exif.model) tiff->setObject(str(*metadata_.exif.model), kCGImagePropertyTIFFModel);
    if (metadata_.exif.orientation) tiff->setObject(num(*metadata_.exif.orientation), kCGImagePropertyTIFFOrientation);
    properties->setObject(tiff->copy(), kCGImagePropertyTIFFDictionary);
  }
  return cast<Dictionary>(properties->copy());
}

Ref<Image> ImageSource::createThumbnailAtIndex(size_t index, const Ref<Dictionary>& options) const {
  if (index >= count() || metadata_.width == 0) return nullptr;
  if (!flag(options, kCGImageSourceCreateThumbnailFromImageAlways) &&
      !flag(options, kCGImageSourceCreateThumbnailFromImageIfAbsent)) {
    return nullptr;  // no embedded thumbnail is used, and making one was not asked for
  }
  const uint32_t longest = std::max(metadata_.width, metadata_.height);
  uint32_t target = longest;
  if (options) {
    if (auto max = cast<Number>(options->objectForKey(kCGImageSourceThumbnailMaxPixelSize))) {
      const double wanted = max->doubleValue();
      if (wanted >= 1 && wanted < longest) target = static_cast<uint32_t>(wanted);
    }
  }
  const std::vector<uint8_t>& bytes = data_->bytes();
  Ref<Image> decoded = metadata_.format == ImageFormat::JPEG ? decodeJPEGScaled(bytes.data(), bytes.size(), target)
                                                             : Image::imageWithData(*data_);
  if (!decoded) return nullptr;
  // The thumbnail keeps the headers' aspect; a decoder that disagrees on the size is scaled to it.
  const double scale = static_cast<double>(target) / longest;
  const auto side = [scale](uint32_t length) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(length * scale)));
  };
  Ref<Image> thumbnail = resampleImage(*decoded, side(metadata_.width), side(metadata_.height));
  if (!thumbnail) return nullptr;
  if (flag(options, kCGImageSourceCreateThumbnailWithTransform) && metadata_.exif.orientation) {
    thumbnail = orientImage(thumbnail, *metadata_.exif.orientation);
  }
  return thumbnail;
}

Ref<Image> resampleImage(const Image& image, uint32_t width, uint32_t height) {
  const uint32_t sw = image.width();
  const uint32_t sh = image.height();
  if (width == 0 || height == 0 || sw == 0 || sh == 0) return nullptr;
  if (uint64_t{width} * height > Image::kMaxPixels) return nullptr;
  if (width == sw && height == sh) return std::make_shared<Image>(sw, sh, image.rgba());
  // Each output pixel averages the source pixels of its box (at least one); the column bounds
  // are computed once.
  std::vector<uint32_t> x0(width), x1(width);
  for (uint32_t x = 0; x < width; ++x) {
    x0[x] = static_cast<uint32_t>(uint64_t{x} * sw / width);
    x1[x] = std::max(x0[x] + 1, static_cast<uint32_t>(uint64_t{x + 1} * sw / width));
  }
  const uint8_t* src = image.rgba().data();
  std::vector<uint8_t> out(size_t{width} * height * 4);
  std::vector<uint32_t> sums(size_t{width} * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * sh / height);
    const uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{y + 1} * sh / height));
    std::fill(sums.begin(), sums.end(), 0);
    for (uint32_t sy = y0; sy < y1; ++sy) {
      const uint8_t* row = src + size_t{sy} * sw * 4;
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t* sum = &sums[size_t{x} * 4];
        for (uint32_t sx = x0[x]; sx < x1[x]; ++sx) {
          const uint8_t* p = row + size_t{sx} * 4;
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          sum[3] += p[3];
        }
      }
    }
    uint8_t* dst = out.data() + size_t{y} * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t n = (x1[x] - x0[x]) * (y1 - y0);
      for (int c = 0; c < 4; ++c) dst[size_t{x} * 4 + c] = static_cast<uint8_t>((sums[size_t{x} * 4 + c] + n / 2) / n);
    }
  }
  return std::make_shared<Image>(width, height, std::move(out));
}

Ref<Image> orientImage(const Ref<Image>& image, uint32_t orientation) {
  if (!image || orientation < 2 || orientation > 8) return image;
  const uint32_t w = image->width();
  const uint32_t h = image->height();
  const bool swap = orientation >= 5;
  const uint32_t ow = swap ? h : w;
  const uint32_t oh = swap ? w : h;
  const uint8_t* src = image->rgba().data();
  std::vector<uint8_t> out(size_t{ow} * oh * 4);
  for (uint32_t y = 0; y < oh; ++y) {
    for (uint32_t x = 0; x < ow; ++x) {
      // The stored pixel that shows at (x, y) once the image is upright.
      uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;                   // mirrored
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;   // turned 180°
        case 4: sy = h - 1 - y; break;                   // mirrored vertically
        case 5: sx = y; sy = x; break;                   // transposed
        case 6: sx = y; sy = h - 1 - x; break;           // to be turned 90° clockwise
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;   // transversed
        case 8: sx = w - 1 - y; sy = x; break;           // to be turned 90° anticlockwise
        default: break;
      }
      std::memcpy(out.data() + (size_t{y} * ow + x) * 4, src + (size_t{sy} * w + sx) * 4, 4);
    }
  }
  return std::make_shared<Image>(ow, oh, std::move(out));
}

}  // namespace platform
