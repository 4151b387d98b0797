// PNG encoding (`UIImagePNGRepresentation`, and straight into a file as it is made), tuned for photos: an opaque image is written as RGB
// (a quarter less to compress), rows are filtered adaptively, and zlib runs at level 3, which on
// photos costs a few per cent of size against the default level and takes about half the time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/images/decoded_image.h"

namespace platform {

/// How the encoder spends its time. Small: as described above. Fast: for pictures drawn to be
/// looked at once (flat colours, gradients, text), where the adaptive filter choice and the
/// lazy matching cost more than the bytes they save: rows unfiltered, zlib at level 1.
enum class PNGEffort { Small, Fast };

/// The PNG bytes of `image`, its profile (when it has one) in an iCCP chunk; null when the image is empty, inconsistent or over DecodedImage::kMaxPixels.
[[nodiscard]] Ref<Data> encodePNG(const DecodedImage& image);

/// The same encoding handed to `sink` as it is made, in pieces of up to 64 KB (no second copy in
/// memory); false when the image cannot be encoded or the sink takes a piece not (what it took
/// stays: the caller gives it up, as fs::writeFile does).
[[nodiscard]] bool encodePNGTo(const DecodedImage& image, const fs::ByteSink& sink, PNGEffort effort = PNGEffort::Small);

/// Fills row `y` of the picture into `out`: 3 bytes a pixel (R, G, B) when it is opaque, else 4
/// (straight R, G, B, A). Rows are asked for in order, each written before the next is asked for;
/// false (the source failed) ends the encoding with false.
using PNGRowFiller = std::function<bool(uint32_t y, uint8_t* out)>;

/// The same encoding of a picture whose rows are handed to it as they are made (pushed: a decoder's
/// rows as they are decoded, no copy of the whole picture made), handed to `sink` as it is made:
/// begin, a row at a time top to bottom, then finish. libpng's errors are caught in each call; once
/// one fails (libpng, zlib, the sink refusing a piece) every later call is false, and what the
/// sink took stays (its caller gives it up, as fs::writeFile does).
class PNGRowEncoder {
 public:
  /// What an encoder holds besides its rows: zlib's deflate state at its largest (its window of
  /// 32 KB twice, its chain and hash tables and pending buffer at memLevel 8: 256 KB, less for a
  /// small picture, whose window libpng narrows) and libpng's own.
  static constexpr uint64_t kHeldBytes = 272u << 10;
  /// What an encoder of rows of `width` pixels holds: kHeldBytes and libpng's two rows (the row
  /// and the one before it, which its filters read).
  [[nodiscard]] static uint64_t heldBytes(uint32_t width) { return kHeldBytes + (uint64_t{width} * 4 + 1) * 2; }

  explicit PNGRowEncoder(const fs::ByteSink& sink, PNGEffort effort = PNGEffort::Small);
  ~PNGRowEncoder();
  PNGRowEncoder(const PNGRowEncoder&) = delete;
  PNGRowEncoder& operator=(const PNGRowEncoder&) = delete;

  /// Writes the header of a picture of `width` x `height` (RGB when `opaque`, else RGBA), in the
  /// colour space of `profile` (null: sRGB; else written in an iCCP chunk); false when it cannot
  /// be (a side of zero, over DecodedImage::kMaxPixels, no libpng).
  [[nodiscard]] bool begin(uint32_t width, uint32_t height, bool opaque, const ColorProfile& profile = nullptr);
  /// The encoder's row, for the next row to be filled in: 3 bytes a pixel (R, G, B) when opaque,
  /// else 4 (straight R, G, B, A). Null before begin.
  [[nodiscard]] uint8_t* row() { return row_.empty() ? nullptr : row_.data(); }
  /// Writes the row filled in row().
  [[nodiscard]] bool writeRow();
  /// Writes the next row from `rgba` (4 bytes a pixel, straight), its alpha left out when opaque.
  [[nodiscard]] bool writeRGBA(const uint8_t* rgba);
  /// Ends the PNG once every row is written and hands the rest to the sink.
  [[nodiscard]] bool finish();

 private:
  struct State;
  State* state_;  // libpng's structures and the sink's pieces: on the heap, which libpng's jumps skip
  std::vector<uint8_t> row_;
  uint32_t width_ = 0, height_ = 0, rows_ = 0;
  bool opaque_ = false;
  bool failed_ = false;
};

/// The same encoding of a picture handed over row by row (no copy of the whole picture is made),
/// in the colour space of `profile` (null: sRGB; else written in an iCCP chunk), handed to `sink`
/// as it is made; false as encodePNGTo. Pulled: its rows asked for in turn (PNGRowEncoder takes
/// them pushed).
[[nodiscard]] bool encodePNGRowsTo(uint32_t width, uint32_t height, bool opaque, const PNGRowFiller& fillRow,
                                   const fs::ByteSink& sink, PNGEffort effort, const ColorProfile& profile = nullptr);

}  // namespace platform
