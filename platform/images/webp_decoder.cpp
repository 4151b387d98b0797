// See webp_decoder.h. Moved here whole from the driver: a still picture scaled by libwebp, an
// animation's first frame on its canvas, and the profile of the file's ICCP chunk.
#include "platform/images/webp_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/images/codec_libraries.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/decode_scale.h"
#include "platform/images/webp_container.h"

namespace platform {

namespace {

/// What libwebp holds while it decodes the bitstream `bytes` (a still image or one frame) at its own
/// size into a caller's buffer (webp::decoderBytes); 0 when it does not decode.
uint64_t webpDecoderBytes(const uint8_t* bytes, size_t size) {
  webp::Features features;
  return webp::readFeatures(bytes, size, features) ? webp::decoderBytes(features, features.width) : 0;
}

/// What reading a file's chunks holds (the demuxer's index of them) while its profile is read.
constexpr uint64_t kContainerBytes = 64 * 1024;

/// The profile of a WebP file's ICCP chunk, when it has one littlecms can use and it fits in what
/// `room` spares for it (Container::colorProfile). Only an extended file can carry one, and its VP8X flags say so
/// (bit 5 of the byte after the chunk's size).
ColorProfile webpColorProfile(const uint8_t* bytes, size_t size, const ProfileRoom& room) {
  if (size < 21 || std::memcmp(bytes + 12, "VP8X", 4) != 0 || (bytes[20] & 0x20) == 0) return nullptr;
  std::unique_ptr<webp::Container> container = webp::Container::open(bytes, size);
  return container ? container->colorProfile(room) : nullptr;
}

// Image 0 of an animated WebP: its first frame as the animation decoder composes it onto the
// canvas (the still-image decoder reads the canvas size of an animation but refuses to decode it).
Ref<DecodedImage> decodeWebPFirstFrame(const uint8_t* bytes, size_t size, const DecodeBounds& bounds, std::string* refusal) {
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
  if (!withinBounds("an animated WebP canvas", width, height, held, bounds, refusal)) return nullptr;
  // Read before the decoder takes its canvases: its transform is built in what they will take.
  ColorProfile profile = webpColorProfile(bytes, size, ProfileRoom{bounds.maxBytes, kContainerBytes, held + uint64_t{width} * height * 4});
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
    image = std::make_shared<DecodedImage>(width, height, std::move(rgba), std::move(profile));
  }
  lib->animDecoderDelete(decoder);
  return image;
}

/// A WebP decoded to `width` × `height` (0 × 0: its own size; never enlarged). A still image is
/// scaled by libwebp as it decodes, so a lossy one holds its rows (and its alpha plane) besides the
/// bitmap it gives; a lossless one holds its whole picture in its decoder, so the pixel bound applies
/// to it, as to an animation's canvases (its first frame composed on them, given at the canvas's
/// size: the driver scales a picture over the size asked).
Ref<DecodedImage> decodeWebPScaled(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height,
                                   const DecodeBounds& bounds, std::string* refusal) {
  const codecs::WebP* lib = codecs::webp();
  if (lib == nullptr) return nullptr;
  WebPBitstreamFeatures animation;
  if (lib->getFeatures(bytes, size, &animation) == VP8_STATUS_OK && animation.has_animation) {
    return decodeWebPFirstFrame(bytes, size, bounds, refusal);
  }
  webp::Features features;
  if (!webp::readFeatures(bytes, size, features)) return nullptr;
  width = width == 0 ? features.width : std::min(width, features.width);
  height = height == 0 ? features.height : std::min(height, features.height);
  if (width == 0 || height == 0) return nullptr;
  const bool scaled = width != features.width || height != features.height;
  const uint64_t held = webp::decoderBytes(features, scaled ? width : 0);
  const char* kind = features.lossless ? "a lossless WebP" : "a WebP";
  if (!scaled) {
    if (!withinBounds(kind, width, height, held, bounds, refusal)) return nullptr;
  } else {
    // A lossless picture is held whole; a lossy one's rows are decoded at its full size.
    const bool whole = features.lossless;
    if ((whole ? uint64_t{features.width} * features.height : uint64_t{width} * height) > bounds.maxPixels ||
        chooseScale(features.width, features.height, bounds.maxPixels, 0) == 0) {
      if (refusal != nullptr) *refusal = overPixelBound(imageOf(kind, features.width, features.height), bounds, !whole);
      return nullptr;
    }
    if (!bytesWithin(imageOf(kind, features.width, features.height), held + uint64_t{width} * height * 4, bounds, refusal)) {
      return nullptr;
    }
  }
  // Read before the bitmap is taken and libwebp decodes: its transform is built in what they take.
  ColorProfile profile = webpColorProfile(bytes, size, ProfileRoom{bounds.maxBytes, kContainerBytes, held + uint64_t{width} * height * 4});
  const size_t stride = size_t{width} * 4;
  std::vector<uint8_t> rgba(stride * height);
  if (!webp::decodeScaled(bytes, size, webp::Order::RGBA, scaled ? width : 0, scaled ? height : 0, rgba.data(),
                          rgba.size(), stride)) {
    return nullptr;
  }
  return std::make_shared<DecodedImage>(width, height, std::move(rgba), std::move(profile));
}

Ref<DecodedImage> decodeWebP(const uint8_t* bytes, size_t size, const DecodeBounds& bounds, std::string* refusal) {
  return decodeWebPScaled(bytes, size, 0, 0, bounds, refusal);
}

}  // namespace

Ref<DecodedImage> decodeWebPPicture(const EncodedSource& source, const DecodeBounds& bounds, const DecodeRequest& request,
                                    std::string* refusal) {
  if (source.file != nullptr || source.bytes == nullptr) return nullptr;
  switch (request.size) {
    case DecodeRequest::Size::whole: return decodeWebP(source.bytes, source.size, bounds, refusal);
    case DecodeRequest::Size::covering:
      return decodeWebPScaled(source.bytes, source.size, request.width, request.height, bounds, refusal);
    case DecodeRequest::Size::withinBound: break;
  }
  // Scaled by libwebp as it decodes, to the size a JPEG would have.
  webp::Features features;
  const unsigned num = webp::readFeatures(source.bytes, source.size, features)
                           ? std::max(1u, chooseScale(features.width, features.height, bounds.maxPixels, 0))
                           : 8;
  return decodeWebPScaled(source.bytes, source.size, static_cast<uint32_t>(scaledSide(features.width, num)),
                          static_cast<uint32_t>(scaledSide(features.height, num)), bounds, refusal);
}

}  // namespace platform
