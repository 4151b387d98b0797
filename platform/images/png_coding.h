// PNG encoding (`UIImagePNGRepresentation`, and straight into a file as it is made), tuned by
// measurement on the pictures the programs write (photos, screenshots, noise): an opaque image is
// written as RGB (a quarter less to compress), every row gets one fixed filter, Paeth (choosing a
// filter for each row cost as much time as the deflate), and the rows are deflated either whole,
// by libdeflate, where the caller can spare the filtered picture's memory, or as they come, by
// zlib at level 3, which holds a row and zlib's window (png_coding.cpp gives the figures). The
// writer's request chooses how much time the deflate takes (PNGEffort, decoded_image.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/images/decoded_image.h"

namespace platform {

/// Spare memory that lets any picture be deflated whole (PNGRowEncoder's `spareBytes`).
inline constexpr uint64_t kPNGSpareUnbounded = UINT64_MAX;

/// What deflating a `width` x `height` picture whole holds beyond the encoder's rows (RGB when
/// `opaque`, else RGBA): its filtered rows, what libdeflate may give for them and its compressor.
[[nodiscard]] uint64_t pngWholeDeflateBytes(uint32_t width, uint32_t height, bool opaque);
/// Of those, the filtered rows alone: what a whole deflate holds while the rows come, before it
/// deflates them at finish.
[[nodiscard]] uint64_t pngFilteredBytes(uint32_t width, uint32_t height, bool opaque);

/// What a `width` x `height` picture decoded into a bitmap holds while it is written as PNG under
/// `bounds`, its decoder let go, besides its profile: the bitmap and the encoder, deflating it whole
/// where what is left beside the profile's room holds that (pngSpareBeside); written as RGB when
/// `opaque`, else as whichever its alpha makes it.
[[nodiscard]] uint64_t pngFromBitmapBytes(const DecodeBounds& bounds, uint32_t width, uint32_t height, bool opaque);
/// What `bounds` spares a PNG encoder beside a decoded picture of `pictureBytes` and its profile's
/// room (kProfileRoomBytes, whatever its profile's size: the figure pngFromBitmapBytes counts).
[[nodiscard]] uint64_t pngSpareBeside(const DecodeBounds& bounds, uint64_t pictureBytes);

/// The PNG bytes of `image`, its profile (when it has one) in an iCCP chunk, deflated whole (the
/// bytes are held whole anyway); null when the image is empty, inconsistent or over DecodedImage::kMaxPixels.
[[nodiscard]] Ref<Data> encodePNG(const DecodedImage& image);

/// The same encoding handed to `sink` as it is made, in pieces of up to 64 KB (no second copy in
/// memory), deflated whole only when `spareBytes` (what the caller can spare beside the image)
/// hold pngWholeDeflateBytes; false when the image cannot be encoded or the sink takes a piece not
/// (what it took stays: the caller gives it up, as fs::writeFile does).
[[nodiscard]] bool encodePNGTo(const DecodedImage& image, const fs::ByteSink& sink, PNGEffort effort = PNGEffort::Small,
                               uint64_t spareBytes = 0);

/// Fills row `y` of the picture into `out`: 3 bytes a pixel (R, G, B) when it is opaque, else 4
/// (straight R, G, B, A). Rows are asked for in order, each written before the next is asked for;
/// false (the source failed) ends the encoding with false.
using PNGRowFiller = std::function<bool(uint32_t y, uint8_t* out)>;

/// The same encoding of a picture whose rows are handed to it as they are made (pushed: a decoder's
/// rows as they are decoded, no copy of the whole picture made), handed to `sink` as it is made:
/// begin, a row at a time top to bottom, then finish. Once a call fails (zlib, libdeflate, memory,
/// the sink refusing a piece) every later call is false, and what the sink took stays (its caller
/// gives it up, as fs::writeFile does). With `spareBytes` of memory to spare that hold
/// pngWholeDeflateBytes (and libdeflate at hand), a Small or Quick encoding gathers its filtered rows and
/// deflates them whole at finish (the IDAT handed to the sink in one piece), else it deflates each
/// row as it comes.
class PNGRowEncoder {
 public:
  /// What an encoder holds besides the rows it is handed, deflating as they come: zlib's deflate
  /// state at its largest (its window of 32 KB twice, its chain and hash tables and pending buffer
  /// at memLevel 8: 256 KB) and a piece of up to 64 KB for the sink.
  static constexpr uint64_t kHeldBytes = (272u + 64u) << 10;
  /// What an encoder of rows of `width` pixels holds as they come: kHeldBytes and its three rows
  /// (the row filled in, the one before it, which its filter reads, and the filtered row).
  [[nodiscard]] static uint64_t heldBytes(uint32_t width) { return kHeldBytes + (uint64_t{width} * 4 + 1) * 3; }

  explicit PNGRowEncoder(const fs::ByteSink& sink, PNGEffort effort = PNGEffort::Small, uint64_t spareBytes = 0);
  ~PNGRowEncoder();
  PNGRowEncoder(const PNGRowEncoder&) = delete;
  PNGRowEncoder& operator=(const PNGRowEncoder&) = delete;

  /// Writes the header of a picture of `width` x `height` (RGB when `opaque`, else RGBA), in the
  /// colour space of `profile` (null: sRGB; else written in an iCCP chunk); false when it cannot
  /// be (a side of zero, over DecodedImage::kMaxPixels, no zlib).
  [[nodiscard]] bool begin(uint32_t width, uint32_t height, bool opaque, const ColorProfile& profile = nullptr);
  /// The same with a profile of `profileSize` bytes (0: none, sRGB) read through `readProfile` as
  /// its iCCP chunk is written, a piece at a time, never held here; false too when it cannot be read.
  [[nodiscard]] bool begin(uint32_t width, uint32_t height, bool opaque, uint64_t profileSize,
                           const ColorProfileReader& readProfile);
  /// The encoder's row, for the next row to be filled in: 3 bytes a pixel (R, G, B) when opaque,
  /// else 4 (straight R, G, B, A); asked for again for each row (the filter keeps the row before).
  /// Null before begin.
  [[nodiscard]] uint8_t* row() { return row_.empty() ? nullptr : row_.data(); }
  /// Writes the row filled in row().
  [[nodiscard]] bool writeRow();
  /// Whether the rows are deflated whole (known after begin).
  [[nodiscard]] bool deflatesWhole() const;
  /// Whether a call failed for memory it could not have (its deflater's). A whole deflate whose
  /// memory is not to be had deflates as the rows come instead, and fails only when that cannot.
  [[nodiscard]] bool shortOfMemory() const;
  /// Writes the next row from `rgba` (4 bytes a pixel, straight), its alpha left out when opaque.
  [[nodiscard]] bool writeRGBA(const uint8_t* rgba);
  /// Ends the PNG once every row is written and hands the rest to the sink.
  [[nodiscard]] bool finish();

 private:
  struct State;
  State* state_;  // the deflater, the filtered rows and the sink's pieces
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
