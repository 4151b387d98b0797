// See webp_decoder.h: a still picture scaled by libwebp as it decodes, an animation's first frame
// on its canvas, and the profile of the file's ICCP chunk.
#include "platform/images/webp_decoder.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/images/codec_libraries.h"
#include "platform/images/row_scaler.h"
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
/// `room` spares for it (Container::colorProfile). Only an extended file can carry one, and its VP8X
/// flags say so (bit 5 of the byte after the chunk's size).
ColorProfile webpColorProfile(const uint8_t* bytes, size_t size, const ProfileRoom& room) {
  if (size < 21 || std::memcmp(bytes + 12, "VP8X", 4) != 0 || (bytes[20] & 0x20) == 0) return nullptr;
  std::unique_ptr<webp::Container> container = webp::Container::open(bytes, size);
  return container ? container->colorProfile(room) : nullptr;
}

/// The WebP of `bytes_`: a still picture, or an animation's first frame on its canvas.
class WebPRows final : public PictureRows {
 public:
  WebPRows(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  bool readHeader(RowsHeader& out, std::string& reason) override;
  /// A still picture's decoder at the size its rows come at (libwebp's scaler's rows when it
  /// scales); an animation's two canvases and its first frame's decoder, at the canvas's size.
  uint64_t heldAt(const RowsHeader& header, uint32_t width, uint32_t height) override;
  bool startRows(uint32_t width, uint32_t height, std::string& /*reason*/) override {
    width_ = width;
    height_ = height;
    return true;
  }
  /// Read before the bitmap is taken and libwebp decodes (or the animation decoder takes its
  /// canvases): its transform is built in what they take.
  ColorProfile readProfile(const ProfileRoom& room) override { return webpColorProfile(bytes_, size_, room); }
  bool readRows(ScaledBitmap& bitmap, std::string& reason) override;

 private:
  bool readStillRows(ScaledBitmap& bitmap);
  bool readFirstFrameRows(ScaledBitmap& bitmap);

  const uint8_t* bytes_;
  size_t size_;
  bool animated_ = false;
  webp::Features features_;          // of a still picture
  uint32_t width_ = 0, height_ = 0;  // its rows' size
};

/// Whether the WebP `bytes` is cut short: its RIFF header gives more bytes than there are; its
/// reason then in `reason`.
bool cutShort(const uint8_t* bytes, size_t size, std::string& reason) {
  if (size < 8) return false;
  const uint64_t declared = 8 + (uint64_t{bytes[4]} | uint64_t{bytes[5]} << 8 | uint64_t{bytes[6]} << 16 |
                                 uint64_t{bytes[7]} << 24);
  if (declared <= size) return false;
  reason = "cut short after " + byteWords(size) + " of the " + byteWords(declared) + " its RIFF header gives";
  return true;
}

bool WebPRows::readHeader(RowsHeader& out, std::string& reason) {
  const codecs::WebP* lib = codecs::webp();
  if (lib == nullptr) return false;
  if (cutShort(bytes_, size_, reason)) return false;
  WebPBitstreamFeatures animation;
  animated_ = lib->getFeatures(bytes_, size_, &animation) == VP8_STATUS_OK && animation.has_animation;
  out.heldAtProfile = kContainerBytes;
  out.wholeOrNothing = true;
  if (!animated_) {
    // Scaled by libwebp as it decodes, to any size; a lossless picture is held whole by its decoder.
    if (!webp::readFeatures(bytes_, size_, features_)) return false;
    out.width = features_.width;
    out.height = features_.height;
    out.sizes = RowSizes::any;
    out.heldWhole = features_.lossless;
    if (features_.lossless) out.kind = "a lossless WebP";
    out.heldBytes = webp::decoderBytes(features_, 0);
    return out.width != 0 && out.height != 0;
  }
  // The still-image decoder reads the canvas size of an animation but refuses to decode it: its
  // first frame is composed on the canvas by the animation decoder.
  const codecs::WebPDemux* demux = codecs::webpDemux();
  if (demux == nullptr) return false;
  const WebPData data{bytes_, size_};
  WebPDemuxer* demuxer = demux->demux(&data);
  if (demuxer == nullptr) return false;
  out.width = demux->getI(demuxer, WEBP_FF_CANVAS_WIDTH);
  out.height = demux->getI(demuxer, WEBP_FF_CANVAS_HEIGHT);
  out.sizes = RowSizes::own;
  out.heldWhole = true;
  out.kind = "an animated WebP canvas";
  // The animation decoder allocates two canvases of RGBA as it is made (the frame being composed
  // and the previous one after its disposal), whatever the frames' own sizes, and holds the first
  // frame's decoder.
  out.heldBytes = 2 * uint64_t{out.width} * out.height * 4;
  WebPIterator first{};
  if (demux->getFrame(demuxer, 1, &first)) {
    out.heldBytes += webpDecoderBytes(first.fragment.bytes, first.fragment.size);
    demux->releaseIterator(&first);
  }
  demux->demuxDelete(demuxer);
  return out.width != 0 && out.height != 0;
}

uint64_t WebPRows::heldAt(const RowsHeader& header, uint32_t width, uint32_t height) {
  if (animated_ || (width == header.width && height == header.height)) return header.heldBytes;
  return webp::decoderBytes(features_, width);
}

bool WebPRows::readRows(ScaledBitmap& bitmap, std::string& reason) {
  if (animated_ ? readFirstFrameRows(bitmap) : readStillRows(bitmap)) return true;
  reason = "whose frame does not decode (damaged: libwebp refuses its bitstream)";
  return false;
}

bool WebPRows::readStillRows(ScaledBitmap& bitmap) {
  const bool scaled = width_ != features_.width || height_ != features_.height;
  const size_t stride = size_t{width_} * 4;
  const size_t capacity = stride * height_;
  // Straight into the bitmap, made at the rows' size; through a picture of its own, row by row,
  // into one that scales or goes into a sink.
  uint8_t* pixels = bitmap.width() == width_ && bitmap.height() == height_ ? bitmap.wholePixels() : nullptr;
  if (pixels != nullptr) {
    return webp::decodeScaled(bytes_, size_, webp::Order::RGBA, scaled ? width_ : 0, scaled ? height_ : 0, pixels,
                              capacity, stride);
  }
  std::vector<uint8_t> rgba(capacity);
  if (!webp::decodeScaled(bytes_, size_, webp::Order::RGBA, scaled ? width_ : 0, scaled ? height_ : 0, rgba.data(),
                          rgba.size(), stride)) {
    return false;
  }
  for (uint32_t y = 0; y < height_; ++y) bitmap.addRow(rgba.data() + y * stride);
  return true;
}

bool WebPRows::readFirstFrameRows(ScaledBitmap& bitmap) {
  const codecs::WebPDemux* lib = codecs::webpDemux();
  if (lib == nullptr) return false;
  const WebPData data{bytes_, size_};
  WebPAnimDecoderOptions options;
  if (!lib->initAnimDecoderOptions(&options)) return false;
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(lib->animDecoder(&data, &options),
                                                                      lib->animDecoderDelete);
  if (decoder == nullptr) return false;
  // Its canvas is the demuxer's, of the size readHeader read from the same bytes.
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!lib->animDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr) return false;
  const size_t stride = size_t{width_} * 4;
  for (uint32_t y = 0; y < height_; ++y) bitmap.addRow(canvas + y * stride);
  return true;
}

}  // namespace

std::unique_ptr<PictureRows> openWebPRows(SourceReader& reader, const DecodeBounds& /*bounds*/) {
  // The driver reads a WebP file whole first (its row of the table: readsFiles false).
  if (reader.bytes() == nullptr) return nullptr;
  return std::make_unique<WebPRows>(reader.bytes(), static_cast<size_t>(reader.size()));
}

}  // namespace platform
