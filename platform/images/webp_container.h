// WebP containers (still, extended and animated files) frame by frame, for callers that decode
// each frame into memory of their own. Nothing here allocates pixel memory, and nothing here
// uses the `DecodedImage` class of this layer, so a bitmap type of another layer can own the pixels.
//
// What holds for bytes from outside:
// - Only complete files are read; the demuxer checks every chunk against the bytes at hand, and
//   a frame's bytes always lie inside the caller's buffer, which must outlive the container.
// - Decoding writes at most `height` rows of `stride` bytes and checks the destination's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/images/color_profile.h"

namespace platform::webp {

/// One frame as the container describes it.
struct Frame {
  const uint8_t* bytes = nullptr;  // the frame's own bitstream (with its ALPH chunk)
  size_t size = 0;
  uint32_t width = 0, height = 0;
  uint32_t durationMilliseconds = 0;
  bool hasAlpha = false;
};

/// A bitstream's own description of itself.
struct Features {
  uint32_t width = 0, height = 0;
  bool hasAlpha = false;
  bool lossless = false;
};

class Container {
 public:
  /// The container over `bytes` (not copied); null when the bytes do not demux or the library is
  /// missing.
  [[nodiscard]] static std::unique_ptr<Container> open(const uint8_t* bytes, size_t size);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  [[nodiscard]] uint32_t canvasWidth() const;
  [[nodiscard]] uint32_t canvasHeight() const;
  /// 0: forever.
  [[nodiscard]] uint32_t loopCount() const;
  [[nodiscard]] uint32_t frameCount() const;
  /// The profile of the file's ICCP chunk when littlecms can use it; null (sRGB) otherwise. Held in
  /// what `room` spares for it (colorProfileWithin; by default, no bound but the transform's own), or
  /// dropped, told on one line naming memory.
  [[nodiscard]] ColorProfile colorProfile(const ProfileRoom& room = ProfileRoom{UINT64_MAX, 0, 0}) const;
  /// Frame `number` (1 for the first); false when there is none.
  [[nodiscard]] bool frame(uint32_t number, Frame& out) const;

 private:
  explicit Container(void* demuxer) : demuxer_(demuxer) {}
  void* demuxer_;
};

/// The features a bitstream declares; false when they cannot be read.
[[nodiscard]] bool readFeatures(const uint8_t* bytes, size_t size, Features& out);

/// What libwebp holds, in proportion to the image, while it decodes a bitstream of `features` into a
/// caller's buffer of `width` pixels a row: a lossless one its whole picture as 32-bit ARGB and a
/// few cached rows (a whole image, whatever the output); a lossy one its macroblock rows, and its
/// alpha whole when it has one (its plane, and the lossless bitstream's ARGB it is decoded from, 4
/// bytes a pixel); each its scaler's rows when it scales.
[[nodiscard]] uint64_t decoderBytes(const Features& features, uint32_t width);

/// The pixels decodeScaled writes: straight R, G, B, A bytes (a decoded image), or premultiplied B,
/// G, R, A (cairo's ARGB32 on a little-endian machine: the drawing surfaces).
enum class Order { RGBA, premultipliedBGRA };

/// Decodes a bitstream straight into `pixels` in `order`, `stride` bytes a row, scaled by libwebp
/// as it decodes to `width` × `height` (0 × 0: its own size); false when it does not decode or the
/// image does not fit `capacity` bytes.
[[nodiscard]] bool decodeScaled(const uint8_t* bytes, size_t size, Order order, uint32_t width, uint32_t height,
                                uint8_t* pixels, size_t capacity, size_t stride);

/// Decodes a bitstream straight into `pixels` as premultiplied B, G, R, A bytes (cairo's ARGB32
/// on a little-endian machine), `stride` bytes a row; false when it does not decode or the image
/// does not fit `capacity` bytes.
[[nodiscard]] bool decodePremultipliedBGRA(const uint8_t* bytes, size_t size, uint8_t* pixels, size_t capacity,
                                           size_t stride);

}  // namespace platform::webp
