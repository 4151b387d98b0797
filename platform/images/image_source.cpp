// See image_source.h.
#include "platform/images/image_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/files/mapped_file.h"
#include "platform/formats/image_signature.h"

#include "platform/images/heif_coding.h"
#include "platform/images/image_decoders.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/row_scaler.h"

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

Ref<ImageSource> ImageSource::createWithFile(const std::string& path, uint64_t maxWholeBytes, PictureRefusal* refusal) {
  std::FILE* file = openPicture(path, refusal);
  if (file == nullptr) return nullptr;
  std::optional<ImageMetadata> metadata = readImageMetadata(file, maxWholeBytes);
  if (!metadata || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    noFormatRefused(refusal);
    return nullptr;
  }
  return std::make_shared<ImageSource>(file, std::move(*metadata));
}

EncodedSource ImageSource::source() const {
  if (file_) {
    (void)std::fseek(file_.get(), 0, SEEK_SET);
    return EncodedSource{nullptr, 0, file_.get()};
  }
  return EncodedSource{data_->bytes().data(), data_->bytes().size(), nullptr};
}

std::optional<ImageSource::Thumbnail> ImageSource::thumbnailAsked(size_t index, const Ref<Dictionary>& options,
                                                                  PictureRefusal* refusal) const {
  if (index >= count()) return std::nullopt;
  if (metadata_.width == 0) {
    // Its headers give no size: the decode says why (a HEIF over its bounds of items or tiles, a
    // file cut short before its size).
    if (refusal != nullptr &&
        (decodeImageScaledTo(source(), 1, 1, DecodeBounds::ofBitmap(DecodedImage::kMaxPixels), refusal,
                             Orientation::asStored) ||
         !refusal->refused())) {
      *refusal = PictureRefusal::withoutSize(metadata_.format);
    }
    return std::nullopt;
  }
  if (!flag(options, kCGImageSourceCreateThumbnailFromImageAlways) &&
      !flag(options, kCGImageSourceCreateThumbnailFromImageIfAbsent)) {
    return std::nullopt;  // no embedded thumbnail is used, and making one was not asked for
  }
  const uint32_t longest = std::max(metadata_.width, metadata_.height);
  uint32_t target = longest;
  if (options) {
    if (auto max = cast<Number>(options->objectForKey(kCGImageSourceThumbnailMaxPixelSize))) {
      const double wanted = max->doubleValue();
      if (wanted >= 1 && wanted < longest) target = static_cast<uint32_t>(wanted);
    }
  }
  size_t bound = DecodedImage::kMaxPixels;
  if (options) {
    if (auto pixels = cast<Number>(options->objectForKey(kImageSourceThumbnailDecodePixelBound))) {
      const double wanted = pixels->doubleValue();
      if (wanted >= 1 && wanted < static_cast<double>(bound)) bound = static_cast<size_t>(wanted);
    }
  }
  Thumbnail thumbnail;
  thumbnail.bounds = DecodeBounds::ofBitmap(bound);
  if (options) {
    if (auto bytes = cast<Number>(options->objectForKey(kImageSourceThumbnailDecodeByteBound))) {
      const double wanted = bytes->doubleValue();
      if (wanted >= 0 && wanted < static_cast<double>(thumbnail.bounds.maxBytes)) {
        thumbnail.bounds.maxBytes = static_cast<uint64_t>(wanted);
      }
    }
    if (auto pixels = cast<Number>(options->objectForKey(kImageSourceThumbnailDecodeCodedPixelBound))) {
      const double wanted = pixels->doubleValue();
      if (wanted >= 1 && wanted < 1e18) thumbnail.bounds.maxCodedPixels = static_cast<uint64_t>(wanted);
    }
    if (auto threads = cast<Number>(options->objectForKey(kImageSourceThumbnailDecodeThreads))) {
      const double wanted = threads->doubleValue();
      // Held to the one cap (DecodeBounds::kMostDecodeThreads), however many are asked.
      if (wanted >= 1) {
        thumbnail.bounds.decodeThreads = static_cast<unsigned>(std::min<double>(wanted, DecodeBounds::kMostDecodeThreads));
      }
    }
  }
  // The thumbnail keeps the headers' aspect; a decoder that disagrees on the size is scaled to it.
  const double scale = static_cast<double>(target) / longest;
  const auto side = [scale](uint32_t length) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(length * scale)));
  };
  thumbnail.width = side(metadata_.width);
  thumbnail.height = side(metadata_.height);
  thumbnail.orientation =
      flag(options, kCGImageSourceCreateThumbnailWithTransform) ? metadata_.exif.orientation.value_or(1) : 1;
  return thumbnail;
}

std::optional<uint64_t> ImageSource::thumbnailBytesAtIndex(size_t index, const Ref<Dictionary>& options,
                                                           PictureRefusal* refusal) const {
  std::optional<Thumbnail> thumbnail = thumbnailAsked(index, options, refusal);
  if (!thumbnail) return std::nullopt;
  // Weighed whatever memory it has: the figure is the caller's to admit it by.
  thumbnail->bounds.maxBytes = UINT64_MAX / 4;
  return reckonDecodeBytes(source(), thumbnail->bounds,
                           {DecodeRequest::Size::covering, thumbnail->width, thumbnail->height}, DecodeRoad::thumbnail,
                           refusal);
}

Ref<DecodedImage> ImageSource::createThumbnailAtIndex(size_t index, const Ref<Dictionary>& options,
                                                      PictureRefusal* refusal) const {
  std::optional<Thumbnail> thumbnail = thumbnailAsked(index, options, refusal);
  if (!thumbnail) return nullptr;
  const uint32_t width = thumbnail->width, height = thumbnail->height;
  const DecodeBounds& bounds = thumbnail->bounds;
  // The libraries its decoder maps at first use stay mapped beside the thumbnail as it is turned.
  const ImageDecoder* decoder = imageDecoder(metadata_.format);
  const uint64_t mapping = decoder != nullptr ? unmappedLibraryBytes(*decoder) : 0;
  // Scaled as it is decoded (a JPEG at the DCT scale covering it, any other format to its size),
  // resampled to the thumbnail's size, then turned upright as every decode of the layer is.
  Ref<DecodedImage> decoded = decodeImageScaledTo(source(), width, height, bounds, refusal, Orientation::asStored);
  if (!decoded) return nullptr;
  if (decoded->width() != width || decoded->height() != height) decoded = resampleImage(*decoded, width, height);
  // Turned beside the thumbnail (and its profile) alone, its decode done.
  const uint64_t held = decoded->rgba().size() + (decoded->colorProfile() ? decoded->colorProfile()->size() : 0);
  const uint64_t spare = bounds.maxBytes > held + mapping ? bounds.maxBytes - held - mapping : 0;
  return DecodedImage::upright(std::move(decoded), thumbnail->orientation, spare);
}

}  // namespace platform
