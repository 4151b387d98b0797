// See webp_container.h. libwebp and its demuxer are reached through codec_libraries.h.
#include "platform/images/webp_container.h"

#include <algorithm>
#include <vector>

#include "platform/images/codec_libraries.h"

namespace platform::webp {

namespace {

// Reads a WebP file's structure through libwebp's demuxer, and decodes single bitstreams through
// its decoder. Container::open parses the caller's bytes and keeps the demuxer as an untyped
// handle, cast back here; the accessors query it until the destructor frees it. The bitstream
// frame() hands out can go to readFeatures, decoderBytes and decodeScaled, which need no
// Container. The demuxer copies nothing, so the caller's bytes must outlive the Container and its
// frames' pointers.
WebPDemuxer* demuxerOf(void* handle) { return static_cast<WebPDemuxer*>(handle); }

}  // namespace

std::unique_ptr<Container> Container::open(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size == 0) return nullptr;
  const codecs::WebPDemux* lib = codecs::webpDemux();
  if (lib == nullptr) return nullptr;
  const WebPData data{bytes, size};
  WebPDemuxer* demuxer = lib->demux(&data);
  if (demuxer == nullptr) return nullptr;
  return std::unique_ptr<Container>(new Container(demuxer));
}

// Relies on open, which builds no Container without the library and a parsed demuxer; hence
// neither is checked here or in the accessors.
Container::~Container() { codecs::webpDemux()->demuxDelete(demuxerOf(demuxer_)); }

uint32_t Container::canvasWidth() const { return codecs::webpDemux()->getI(demuxerOf(demuxer_), WEBP_FF_CANVAS_WIDTH); }
uint32_t Container::canvasHeight() const {
  return codecs::webpDemux()->getI(demuxerOf(demuxer_), WEBP_FF_CANVAS_HEIGHT);
}
// 0 means the animation repeats without end.
uint32_t Container::loopCount() const { return codecs::webpDemux()->getI(demuxerOf(demuxer_), WEBP_FF_LOOP_COUNT); }
uint32_t Container::frameCount() const { return codecs::webpDemux()->getI(demuxerOf(demuxer_), WEBP_FF_FRAME_COUNT); }

ColorProfile Container::colorProfile(const ProfileRoom& room) const {
  const codecs::WebPDemux* lib = codecs::webpDemux();
  if ((lib->getI(demuxerOf(demuxer_), WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG) == 0) return nullptr;
  WebPChunkIterator chunk{};
  if (!lib->getChunk(demuxerOf(demuxer_), "ICCP", 1, &chunk)) return nullptr;
  // The chunk points into the file's bytes, so the profile is built before the iterator is
  // released.
  ColorProfile profile = colorProfileWithin(chunk.chunk.bytes, chunk.chunk.size, ColorModel::rgb, room);
  lib->releaseChunkIterator(&chunk);
  return profile;
}

bool Container::frame(uint32_t number, Frame& out) const {
  const codecs::WebPDemux* lib = codecs::webpDemux();
  WebPIterator iterator{};
  // Frames count from 1. libwebp takes 0 to mean the last frame, so it is refused here.
  if (number == 0 || !lib->getFrame(demuxerOf(demuxer_), static_cast<int>(number), &iterator)) return false;
  // Points into the bytes given to open, so it stays good after the iterator is released.
  out.bytes = iterator.fragment.bytes;
  out.size = iterator.fragment.size;
  out.width = iterator.width > 0 ? static_cast<uint32_t>(iterator.width) : 0;
  out.height = iterator.height > 0 ? static_cast<uint32_t>(iterator.height) : 0;
  out.durationMilliseconds = iterator.duration > 0 ? static_cast<uint32_t>(iterator.duration) : 0;
  out.hasAlpha = iterator.has_alpha != 0;
  lib->releaseIterator(&iterator);
  return true;
}

bool readFeatures(const uint8_t* bytes, size_t size, Features& out) {
  const codecs::WebP* lib = codecs::webp();
  if (lib == nullptr || bytes == nullptr) return false;
  WebPBitstreamFeatures features{};
  if (lib->getFeatures(bytes, size, &features) != VP8_STATUS_OK || features.width <= 0 || features.height <= 0) {
    return false;
  }
  out.width = static_cast<uint32_t>(features.width);
  out.height = static_cast<uint32_t>(features.height);
  out.hasAlpha = features.has_alpha != 0;
  // Format 2 is lossless; 1 is lossy and 0 mixed or undefined, as for an animation, so both give
  // false.
  out.lossless = features.format == 2;
  return true;
}

bool decodePremultipliedBGRA(const uint8_t* bytes, size_t size, uint8_t* pixels, size_t capacity, size_t stride) {
  return decodeScaled(bytes, size, Order::premultipliedBGRA, 0, 0, pixels, capacity, stride);
}

bool decodeScaled(const uint8_t* bytes, size_t size, Order order, uint32_t width, uint32_t height, uint8_t* pixels,
                  size_t capacity, size_t stride) {
  const codecs::WebP* lib = codecs::webp();
  if (lib == nullptr || bytes == nullptr || pixels == nullptr) return false;
  WebPDecoderConfig config;
  if (!lib->initDecoderConfig(&config)) return false;
  // Fills config.input with the picture's own size, which the scaling test below compares against.
  if (lib->getFeatures(bytes, size, &config.input) != VP8_STATUS_OK) return false;
  // libwebp takes these as int: checked before the casts, a large value cannot turn negative.
  if (stride > static_cast<size_t>(INT32_MAX) || width > static_cast<uint32_t>(INT32_MAX) ||
      height > static_cast<uint32_t>(INT32_MAX)) {
    return false;
  }
  // A zero in either dimension means the picture's own size. For a 1600x1200 picture, 800x600
  // turns scaling on, while 1600x1200 leaves it off.
  if (width != 0 && height != 0 &&
      (static_cast<int>(width) != config.input.width || static_cast<int>(height) != config.input.height)) {
    // libwebp's scaler averages the rows as they are decoded.
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(width);
    config.options.scaled_height = static_cast<int>(height);
  }
  config.options.use_threads = 0;
  config.output.colorspace = order == Order::RGBA ? MODE_RGBA : MODE_bgrA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = capacity;  // libwebp refuses a buffer too small for the image
  const bool decoded = lib->decode(bytes, size, &config) == VP8_STATUS_OK;
  lib->freeDecBuffer(&config.output);  // external memory: only the decoder's own state
  return decoded;
}

// Estimates the decoder's working memory, without the output pixels, in 64 bits so that w * h
// cannot wrap. At 1000x500 and output width 1000 the scaler takes 64,000 bytes: lossless gives
// 2,192,000, lossy 128,000, and lossy with alpha 2,128,000.
uint64_t decoderBytes(const Features& features, uint32_t width) {
  const uint64_t w = features.width;
  const uint64_t h = features.height;
  // Its scaler's rows of sums at the output width (for the colours and the alpha).
  const uint64_t scaler = uint64_t{width} * 4 * 2 * sizeof(uint32_t) * 2;
  if (features.lossless) return 4 * (w * h + 32 * w) + scaler;
  // A lossy picture's alpha is a lossless bitstream of its own, decoded whole beside its plane: as
  // 32-bit ARGB unless it is coded as indices alone (measured: some 3.9 bytes a pixel at its peak).
  return 64 * w + (features.hasAlpha ? 4 * w * h : 0) + scaler;
}

}  // namespace platform::webp
