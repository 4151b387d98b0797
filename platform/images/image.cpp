// See image.h. One decoder per format, each checking the declared size against kMaxPixels before
// it allocates the bitmap. The codec libraries are reached through codec_libraries.h, so each is
// opened only when the first image of its format is met.
#include "platform/images/image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/file_system.h"
#include "platform/core/image_signature.h"
#include "platform/core/mapped_file.h"
#include "platform/images/codec_libraries.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/png_coding.h"

namespace platform {

namespace {

std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

/// Whether a `kind` image of `width` × `height` is within `maxPixels` and its decoder's own
/// memory, `held` bytes, within the bitmap's bound (`maxPixels` × 4 bytes); when not, and the
/// sides are not zero, the bound it passes is worded into `refusal` (when given).
bool withinBounds(const char* kind, uint64_t width, uint64_t height, uint64_t held, size_t maxPixels,
                  std::string* refusal) {
  if (width == 0 || height == 0) return false;
  const std::string what = std::string(kind) + " of " + std::to_string(width) + " x " + std::to_string(height);
  if (width * height > maxPixels) {
    if (refusal != nullptr) *refusal = what + " pixels, over the bound of " + std::to_string(maxPixels) + " pixels";
    return false;
  }
  const uint64_t bound = uint64_t{maxPixels} * 4;
  if (held > bound) {
    if (refusal != nullptr) {
      *refusal = what + " pixels needs " + megabytes(held) + " to decode, over its bound of " + megabytes(bound);
    }
    return false;
  }
  return true;
}

using Source = EncodedSource;

// Writes a PNG file as `encode` hands its bytes over, through the file layer's atomic write: the
// file is private to the user (0600, as every file of the container), gets its name only once
// complete (a link planted under the name is replaced, never written through), and an encoding
// or a write that fails leaves whatever `path` held. Not synced, as a file written in place was
// not: a reader never sees half a file all the same.
bool writePNGFile(const std::string& path, const fs::ByteProducer& encode) {
  return fs::writeFile(path, encode, nullptr, fs::kDefaultFileMode, fs::WriteSync::deferred);
}

Ref<DecodedImage> decodePNG(const Source& source, size_t maxPixels, std::string* refusal) {
  const codecs::PNG* lib = codecs::png();
  if (lib == nullptr) return nullptr;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  const int begun = source.file != nullptr ? lib->imageBeginReadFromStdio(&image, source.file)
                                           : lib->imageBeginReadFromMemory(&image, source.bytes, source.size);
  if (!begun) return nullptr;
  // libpng holds two rows of the file (the current and the previous one, for the filters), each at
  // most 8 bytes a pixel (16-bit RGBA) or the 4 of the RGBA it turns them into. An interlaced
  // file's passes are gathered in the bitmap itself, so it needs no more.
  const uint64_t bytesPerPixel = std::max<uint64_t>(4, uint64_t{PNG_IMAGE_PIXEL_SIZE(image.format)});
  const uint64_t held = 2 * (uint64_t{image.width} * bytesPerPixel + 1);
  if (!withinBounds("a PNG", image.width, image.height, held, maxPixels, refusal)) {
    lib->imageFree(&image);
    return nullptr;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!lib->imageFinishRead(&image, nullptr, rgba.data(), 0, nullptr)) {
    lib->imageFree(&image);
    return nullptr;
  }
  return std::make_shared<DecodedImage>(image.width, image.height, std::move(rgba));
}

/// What libwebp holds, in proportion to the image, while it decodes the bitstream `bytes` (a still
/// image or one frame) into a caller's buffer: a lossless one its whole picture as 32-bit ARGB and
/// a few cached rows; a lossy one its macroblock rows, and its alpha plane whole when it has one.
uint64_t webpDecoderBytes(const uint8_t* bytes, size_t size) {
  const codecs::WebP* lib = codecs::webp();
  WebPBitstreamFeatures features;
  if (lib == nullptr || lib->getFeatures(bytes, size, &features) != VP8_STATUS_OK || features.width <= 0 ||
      features.height <= 0) {
    return 0;  // nothing is decoded
  }
  const uint64_t width = static_cast<uint64_t>(features.width);
  const uint64_t height = static_cast<uint64_t>(features.height);
  if (features.format == 2) return 4 * (width * height + 32 * width);  // lossless
  return 64 * width + (features.has_alpha ? width * height : 0);
}

// Image 0 of an animated WebP: its first frame as the animation decoder composes it onto the
// canvas (the still-image decoder reads the canvas size of an animation but refuses to decode it).
Ref<DecodedImage> decodeWebPFirstFrame(const uint8_t* bytes, size_t size, size_t maxPixels, std::string* refusal) {
  const codecs::WebPDemux* lib = codecs::webpDemux();
  if (lib == nullptr) return nullptr;
  const WebPData data{bytes, size};
  // The decoder allocates its canvases as it is made: their size is checked first.
  WebPDemuxer* demuxer = lib->demux(&data);
  if (demuxer == nullptr) return nullptr;
  const uint32_t width = lib->getI(demuxer, WEBP_FF_CANVAS_WIDTH);
  const uint32_t height = lib->getI(demuxer, WEBP_FF_CANVAS_HEIGHT);
  // The animation decoder holds two canvases of RGBA (the frame being composed and the previous
  // one after its disposal), whatever the frames' own sizes, and the first frame's decoder.
  uint64_t held = 2 * uint64_t{width} * height * 4;
  WebPIterator first{};
  if (lib->getFrame(demuxer, 1, &first)) {
    held += webpDecoderBytes(first.fragment.bytes, first.fragment.size);
    lib->releaseIterator(&first);
  }
  lib->demuxDelete(demuxer);
  if (!withinBounds("an animated WebP canvas", width, height, held, maxPixels, refusal)) return nullptr;
  WebPAnimDecoderOptions options;
  if (!lib->initAnimDecoderOptions(&options)) return nullptr;
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPAnimDecoder* decoder = lib->animDecoder(&data, &options);
  if (decoder == nullptr) return nullptr;
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  Ref<DecodedImage> image;
  if (lib->animDecoderGetNext(decoder, &canvas, &timestamp) && canvas != nullptr) {
    std::vector<uint8_t> rgba(canvas, canvas + size_t{width} * height * 4);
    image = std::make_shared<DecodedImage>(width, height, std::move(rgba));
  }
  lib->animDecoderDelete(decoder);
  return image;
}

Ref<DecodedImage> decodeWebP(const uint8_t* bytes, size_t size, size_t maxPixels, std::string* refusal) {
  const codecs::WebP* lib = codecs::webp();
  if (lib == nullptr) return nullptr;
  WebPBitstreamFeatures features;
  if (lib->getFeatures(bytes, size, &features) == VP8_STATUS_OK && features.has_animation) {
    return decodeWebPFirstFrame(bytes, size, maxPixels, refusal);
  }
  int width = 0;
  int height = 0;
  if (!lib->getInfo(bytes, size, &width, &height)) return nullptr;
  if (width <= 0 || height <= 0 ||
      !withinBounds("a WebP", static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                    webpDecoderBytes(bytes, size), maxPixels, refusal)) {
    return nullptr;
  }
  const size_t stride = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> rgba(stride * static_cast<size_t>(height));
  if (lib->decodeRGBAInto(bytes, size, rgba.data(), rgba.size(), static_cast<int>(stride)) == nullptr) {
    return nullptr;
  }
  return std::make_shared<DecodedImage>(static_cast<uint32_t>(width), static_cast<uint32_t>(height), std::move(rgba));
}

}  // namespace

Ref<DecodedImage> DecodedImage::imageWithData(const Data& data) {
  return imageWithBytes(data.bytes().data(), data.bytes().size(), kMaxPixels);
}

Ref<DecodedImage> DecodedImage::imageWithBytes(const uint8_t* bytes, size_t size, size_t maxPixels,
                                               std::string* refusal) {
  maxPixels = std::min(maxPixels, kMaxPixels);
  const Source source{bytes, size, nullptr};
  switch (imageSignatureOf(bytes, size)) {
    case ImageSignature::png: return decodePNG(source, maxPixels, refusal);
    case ImageSignature::jpeg: return decodeJPEG(source, maxPixels, 0, refusal);
    case ImageSignature::webp: return decodeWebP(bytes, size, maxPixels, refusal);
    case ImageSignature::gif:
    case ImageSignature::none: break;
  }
  return nullptr;
}

Ref<DecodedImage> DecodedImage::imageWithContentsOfFile(const std::string& path, size_t maxDecodedBytes,
                                                        std::string* refusal) {
  const size_t maxPixels = std::min(maxDecodedBytes / 4, kMaxPixels);
  // Regular files only, opened without waiting (a FIFO in the image's place).
  const int fd = fs::openReadOnly(path);
  if (fd < 0) return nullptr;
  std::FILE* file = fs::readStreamOf(fd);
  if (file == nullptr) return nullptr;
  uint8_t head[kImageSignatureBytes] = {0};
  const size_t headSize = std::fread(head, 1, sizeof head, file);
  const ImageSignature format = imageSignatureOf(head, headSize);
  Ref<DecodedImage> image;
  if ((format == ImageSignature::png || format == ImageSignature::jpeg) && std::fseek(file, 0, SEEK_SET) == 0) {
    const Source source{nullptr, 0, file};
    image = format == ImageSignature::png ? decodePNG(source, maxPixels, refusal) : decodeJPEG(source, maxPixels, 0, refusal);
  } else if (format == ImageSignature::webp && std::fseek(file, 0, SEEK_END) == 0) {
    // WebP is decoded from memory: only a file no larger than the pixels it may give is read.
    const long size = std::ftell(file);
    if (size > 0 && static_cast<size_t>(size) <= maxDecodedBytes && std::fseek(file, 0, SEEK_SET) == 0) {
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      if (std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size()) {
        image = decodeWebP(bytes.data(), bytes.size(), maxPixels, refusal);
      }
    } else if (size > 0 && static_cast<size_t>(size) > maxDecodedBytes && refusal != nullptr) {
      *refusal = "a WebP file of " + megabytes(static_cast<uint64_t>(size)) + ", over the bound of " +
                 megabytes(maxDecodedBytes);
    }
  }
  std::fclose(file);
  return image;
}

bool DecodedImage::writePNGFromFile(const std::string& source, const std::string& destination,
                                    size_t maxDecodedBytes, std::string* refusal) {
  const size_t maxPixels = std::min(maxDecodedBytes / 4, kMaxPixels);
  const int fd = fs::openReadOnly(source);
  if (fd < 0) return false;
  std::FILE* file = fs::readStreamOf(fd);
  if (file == nullptr) return false;
  uint8_t head[kImageSignatureBytes] = {0};
  const size_t headSize = std::fread(head, 1, sizeof head, file);
  if (imageSignatureOf(head, headSize) != ImageSignature::jpeg || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    Ref<DecodedImage> image = imageWithContentsOfFile(source, maxDecodedBytes, refusal);
    return image && image->writePNGToFile(destination);
  }
  const bool written = writePNGFile(
      destination, [&](const fs::ByteSink& sink) { return transcodeJPEGToPNG(file, maxPixels, sink, refusal); });
  std::fclose(file);
  return written;
}

bool DecodedImage::writePNGToFile(const std::string& path) const {
  return writePNGFile(path, [this](const fs::ByteSink& sink) { return encodePNGTo(*this, sink); });
}

Ref<Data> DecodedImage::pngData() const { return encodePNG(*this); }

}  // namespace platform
