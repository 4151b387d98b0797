// Image sources (`CGImageSource` as the share extension uses it): the properties of an image
// file's first image, read from its headers without decoding pixels, and bounded thumbnails.
//
//   property key                         value
//   kCGImagePropertyPixelWidth/Height    numbers, when the headers give a size
//   kCGImagePropertyOrientation          number 1 to 8, the one reading of it (namedOrientation,
//                                        image_metadata.h); another value counts as none
//   kCGImagePropertyTIFFDictionary       dictionary, when the file has an EXIF block; holds
//                                        kCGImagePropertyTIFFModel (string) and
//                                        kCGImagePropertyTIFFOrientation when present
//
// A thumbnail is always made from the image itself (embedded thumbnails are not used), so one is
// made only when kCGImageSourceCreateThumbnailFromImageAlways or …IfAbsent is true. Its longer
// side is at most kCGImageSourceThumbnailMaxPixelSize (a positive number; absent: the full
// size) and never larger than the image's; with kCGImageSourceCreateThumbnailWithTransform the
// orientation the file names is applied (orientation.h, as by every decode), so the result is
// upright. A JPEG is decoded with DCT scaling at
// the smallest scale that still covers the thumbnail, its rows then scaled to it as they come, so a
// large photo is never decoded whole; a
// PNG is scaled to the thumbnail as its rows are decoded, a still WebP by libwebp as it decodes
// (decodeImageScaledTo, image.h); HEIF, GIF, TIFF and BMP are decoded at the thumbnail's size as
// their rows come (a HEIF's HEVC picture is decoded whole all the same: heif_coding.h). The pixel
// bound, DecodedImage::kMaxPixels (or kImageSourceThumbnailDecodePixelBound), holds for the
// thumbnail's bitmap and for what a format needs whole (an interlaced PNG, a lossless WebP, an
// animation's canvases). Pixels are cached by nobody:
// kCGImageSourceShouldCache is accepted and has nothing to turn off.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/images/image.h"
#include "platform/images/image_metadata.h"
#include "platform/objects/object.h"

namespace platform {

inline constexpr const char* kCGImagePropertyPixelWidth = "PixelWidth";
inline constexpr const char* kCGImagePropertyPixelHeight = "PixelHeight";
inline constexpr const char* kCGImagePropertyOrientation = "Orientation";
inline constexpr const char* kCGImagePropertyTIFFDictionary = "{TIFF}";
inline constexpr const char* kCGImagePropertyTIFFModel = "Model";
inline constexpr const char* kCGImagePropertyTIFFOrientation = "Orientation";

inline constexpr const char* kCGImageSourceShouldCache = "kCGImageSourceShouldCache";
inline constexpr const char* kCGImageSourceCreateThumbnailFromImageIfAbsent =
    "kCGImageSourceCreateThumbnailFromImageIfAbsent";
inline constexpr const char* kCGImageSourceCreateThumbnailFromImageAlways =
    "kCGImageSourceCreateThumbnailFromImageAlways";
inline constexpr const char* kCGImageSourceCreateThumbnailWithTransform = "kCGImageSourceCreateThumbnailWithTransform";
inline constexpr const char* kCGImageSourceThumbnailMaxPixelSize = "kCGImageSourceThumbnailMaxPixelSize";
/// This platform's own thumbnail option: a number of pixels below DecodedImage::kMaxPixels that
/// the decode may take instead (the bound the decoders are given: the bitmap they make, and their
/// own memory of 4 bytes a pixel), for a caller that holds less memory than that.
inline constexpr const char* kImageSourceThumbnailDecodePixelBound = "ImageSourceThumbnailDecodePixelBound";
/// This platform's own thumbnail option: the bytes the decode may hold at once (DecodeBounds::
/// maxBytes: the bitmap and the decoder's own memory), for a caller that knows what it can spare
/// for one image; absent: DecodeBounds::ofBitmap of the pixel bound.
inline constexpr const char* kImageSourceThumbnailDecodeByteBound = "ImageSourceThumbnailDecodeByteBound";
/// This platform's own thumbnail option: the most pixels the decoder may decode to make the
/// thumbnail (DecodeBounds::maxCodedPixels: the work a caller can do within its time); absent: no
/// such bound.
inline constexpr const char* kImageSourceThumbnailDecodeCodedPixelBound = "ImageSourceThumbnailDecodeCodedPixelBound";
/// This platform's own thumbnail option: the worker threads the decoder may decode one picture on
/// (DecodeBounds::decodeThreads), at most DecodeBounds::kMostDecodeThreads whatever is asked; absent:
/// the caller's thread alone.
inline constexpr const char* kImageSourceThumbnailDecodeThreads = "ImageSourceThumbnailDecodeThreads";

class ImageSource final : public Object {
 public:
  /// `CGImageSourceCreateWithData`: null when the bytes are no PNG, JPEG, WebP, HEIF, GIF, TIFF or BMP.
  [[nodiscard]] static Ref<ImageSource> createWithData(Ref<Data> data);
  /// `CGImageSourceCreateWithURL` for the file at `path`: a regular file, opened without waiting and
  /// kept open, read as its decoder asks (its headers here, its pixels as a thumbnail is made),
  /// never held whole but for a WebP's bytes while its headers are read and it decodes, when they
  /// are at most `maxWholeBytes` (readImageMetadata). Null, its refusal made into `refusal` when
  /// given, when it cannot be opened (a FIFO, a device), or is of none of those formats.
  [[nodiscard]] static Ref<ImageSource> createWithFile(const std::string& path, uint64_t maxWholeBytes,
                                                       PictureRefusal* refusal = nullptr);

  /// `CGImageSourceGetCount`: the number of images (one for these formats).
  [[nodiscard]] size_t count() const { return 1; }
  /// `CGImageSourceCopyPropertiesAtIndex`: see the table above; null for an index out of range.
  [[nodiscard]] Ref<Dictionary> copyPropertiesAtIndex(size_t index) const;
  /// `CGImageSourceCreateThumbnailAtIndex`: see above; null for an index out of range, an image
  /// whose headers give no size, a damaged file or one over a bound of its decode (DecodeBounds,
  /// the decoders' limits of work), its refusal then made into `refusal` when given.
  [[nodiscard]] Ref<DecodedImage> createThumbnailAtIndex(size_t index, const Ref<Dictionary>& options,
                                                         PictureRefusal* refusal = nullptr) const;

  /// What createThumbnailAtIndex with `options` holds at its peak, reckoned from the headers before
  /// any pixel is decoded (reckonDecodeBytes on the thumbnail road, under the options' pixel and
  /// coded-pixel bounds; the byte bound is not weighed): the figure a caller making several at once
  /// admits it by. nullopt, a refusal for a bound worded into `refusal` when given, when the
  /// thumbnail would not be made whatever memory it had.
  [[nodiscard]] std::optional<uint64_t> thumbnailBytesAtIndex(size_t index, const Ref<Dictionary>& options,
                                                              PictureRefusal* refusal = nullptr) const;

  [[nodiscard]] const ImageMetadata& metadata() const { return metadata_; }
  [[nodiscard]] std::string className() const override { return "ImageSource"; }

  ImageSource(Ref<Data> data, ImageMetadata metadata) : data_(std::move(data)), metadata_(std::move(metadata)) {}
  ImageSource(std::FILE* file, ImageMetadata metadata) : file_(file, &std::fclose), metadata_(std::move(metadata)) {}

 private:
  /// The thumbnail `options` ask for: its size, its decode's bounds and whether it is turned upright.
  struct Thumbnail {
    uint32_t width = 0, height = 0;
    DecodeBounds bounds;
    uint32_t orientation = 1;
  };
  /// The thumbnail of image `index` `options` ask for; nullopt when none is made (worded into
  /// `refusal`, when given, for a HEIF over its bounds of items or tiles).
  [[nodiscard]] std::optional<Thumbnail> thumbnailAsked(size_t index, const Ref<Dictionary>& options,
                                                        PictureRefusal* refusal) const;
  /// Where the encoded bytes are: the data's, or the open file (left at its start).
  [[nodiscard]] EncodedSource source() const;

  Ref<Data> data_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
  ImageMetadata metadata_;
};

}  // namespace platform
