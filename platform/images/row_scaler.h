// Box-filter scaling one row at a time (internal to platform/images): the rows of a picture go in
// top to bottom as a decoder gives them, and each row of the scaled picture comes out as soon as
// the source rows of its box are in, so neither picture need be held whole. resampleImage
// (image_source.h) scales a whole bitmap through it, every decoder the rows it decodes
// (ScaledBitmap, the one row filter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace platform {

/// Maps in the pages of `bytes` bytes at `at` that are about to be written whole (a bitmap, a
/// picture's filtered rows), in one system call: a fresh page faulted in as it is first written
/// costs a trap each (in a virtual machine some 15 to 20 us: 1,500 of them for a 1440 x 1080
/// bitmap), populated at once about half that. Pages already mapped stay as they are; a kernel
/// without MADV_POPULATE_WRITE (before Linux 5.14) leaves them to be faulted in as before. Small
/// blocks are left alone.
void populatePages(void* at, size_t bytes);

/// The part of a picture a scaled picture is made of, in pixels of the rows it comes from: its left
/// and top edges and its sides, in fractions of a pixel where the rows come from a picture scaled
/// by its decoder (the centred part of a picture, placed by the picture's own size and centre).
struct SourceWindow {
  double left = 0, top = 0, width = 0, height = 0;
};

/// Scales rows of `sourceWidth` straight (not premultiplied) RGBA pixels, `sourceHeight` of them, to
/// `width` × `height` (each at least 1): each output pixel averages the source pixels of its box
/// (at least one) weighted by their alpha, as a premultiplied picture is averaged: a clear pixel
/// gives nothing to the colour of its box (its R, G, B are no colour), so the edge of a clear area
/// keeps its colour instead of darkening towards the clear pixels' black. The average alpha is the
/// plain average; a box with nothing opaque in it comes out clear black. The boxes' edges divide the
/// source evenly, rounded down to whole pixels; of a `window` of the source, only that part is
/// scaled, its boxes' edges dividing it evenly rounded to the nearest whole pixels, and the rest of
/// each row is not read.
class RowScaler {
 public:
  RowScaler(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height,
            std::optional<SourceWindow> window = std::nullopt);

  /// What a scaler of these sides holds while it works (its row of sums and its column boxes).
  [[nodiscard]] static uint64_t heldBytes(uint32_t sourceWidth, uint32_t width) {
    return uint64_t{sourceWidth} * 4 * sizeof(uint64_t) + uint64_t{width} * 2 * sizeof(uint32_t) +
           (uint64_t{sourceWidth} / width + 2) * sizeof(uint64_t);
  }

  /// The source rows output row `y` averages: from firstRow(y) to endRow(y), the last excluded.
  [[nodiscard]] uint32_t firstRow(uint32_t y) const;
  [[nodiscard]] uint32_t endRow(uint32_t y) const;
  /// The source columns the output averages: from firstColumn() to endColumn(), the last excluded.
  [[nodiscard]] uint32_t firstColumn() const { return x0_.front(); }
  [[nodiscard]] uint32_t endColumn() const { return x1_.back(); }

  /// Adds the next source row of the current output row's box (4 bytes a pixel, `sourceWidth` of
  /// them; only those from firstColumn() to endColumn() are read).
  void add(const uint8_t* row);
  /// Writes the current output row, the average of the rows added since the last one, and starts
  /// the next: its pixels at `out`, `pixelStep` pixels apart (negative: leftwards; a whole row
  /// apart: down a column, for a picture written turned as it is scaled: ScaledBitmap).
  void emit(uint8_t* out, std::ptrdiff_t pixelStep = 1);

  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }

 private:
  /// The edge of box `i` of `count` dividing `span` pixels from `start`, rounded to a whole pixel
  /// within [0, `limit`].
  [[nodiscard]] uint32_t edge(uint32_t i, uint32_t count, double start, double span, uint32_t limit) const;

  uint32_t sourceWidth_, sourceHeight_, width_, height_;
  SourceWindow window_;             // the part scaled: the whole source unless given
  bool windowed_;                   // a window given
  std::vector<uint32_t> x0_, x1_;   // each output column's box of source columns
  std::vector<uint64_t> sums_;      // the rows added, summed, 4 a source pixel of the columns read
                                    // (from firstColumn()): R, G, B times A, and A
  std::vector<uint64_t> reciprocal_;  // of each box's area for the current rows, by box width
  uint32_t rows_ = 0;               // added since the last emit
};

/// A picture of `width` × `height` RGBA pixels made from rows of `sourceWidth` handed over top to
/// bottom, each of its rows scaled down (RowScaler) as soon as the source rows of its box are in, so
/// the source is never held whole: made into a bitmap it holds (what the decoders that give their
/// rows one at a time decode into), or handed row by row to a sink as each is made, no bitmap held
/// (a picture written as PNG as it is decoded). Never enlarges: a side over the source's is the
/// source's. A bitmap may be written turned by an orientation as its rows are made (a HEIF's own
/// 'irot' and 'imir'): each made row's pixels placed through orientation.h's uprightIndex, so
/// neither the picture nor a turned copy of it is held.
class ScaledBitmap {
 public:
  /// Takes each row of the picture as it is made: its number and its pixels (valid during the call).
  using RowSink = std::function<void(uint32_t y, const uint8_t* row)>;

  /// Into a bitmap of its own. With `turned` (an EXIF orientation, 2 to 8: orientation.h), the
  /// sides given are the picture's upright, its rows come as stored (`sourceHeight` wide when the
  /// orientation swaps the sides) and each made row is written turned into the bitmap. With a
  /// `window` (in the rows as they come), the bitmap is made of that part of them alone, scaled
  /// (each side no larger than the window's); rows above or below it are not read.
  ScaledBitmap(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height, uint32_t turned = 1,
               std::optional<SourceWindow> window = std::nullopt);
  /// Into `sink`, no bitmap held.
  ScaledBitmap(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height, RowSink sink);

  /// What one made into a bitmap holds: the bitmap, and the scaler when it scales.
  [[nodiscard]] static uint64_t heldBytes(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height) {
    const uint32_t w = width < sourceWidth ? width : sourceWidth;
    const uint32_t h = height < sourceHeight ? height : sourceHeight;
    if (w == 0 || h == 0) return 0;
    return uint64_t{w} * h * 4 + (w == sourceWidth && h == sourceHeight ? 0 : RowScaler::heldBytes(sourceWidth, w));
  }
  /// What a decode into a sink holds: a source row (the decoder's to hand over), and the scaler and
  /// its output row when it scales.
  [[nodiscard]] static uint64_t rowsHeldBytes(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width,
                                              uint32_t height) {
    const uint32_t w = width < sourceWidth ? width : sourceWidth;
    const uint32_t h = height < sourceHeight ? height : sourceHeight;
    if (w == 0 || h == 0) return 0;
    return uint64_t{sourceWidth} * 4 +
           (w == sourceWidth && h == sourceHeight ? 0 : RowScaler::heldBytes(sourceWidth, w) + uint64_t{w} * 4);
  }

  /// The next source row, `sourceWidth` RGBA pixels (as stored, when turned), of which only those
  /// from firstColumn() to endColumn() are read. Rows past the source's height are ignored, and
  /// rows before firstRow() or from endRow() on are not read (null will do).
  void addRow(const uint8_t* rgba);
  /// The source columns and rows the bitmap is made of (the window's, when it has one), as the
  /// rows come: a decoder need make no other pixels.
  [[nodiscard]] uint32_t firstColumn() const { return scaler_.empty() ? 0 : scaler_.front().firstColumn(); }
  [[nodiscard]] uint32_t endColumn() const { return scaler_.empty() ? sourceWidth_ : scaler_.front().endColumn(); }
  [[nodiscard]] uint32_t firstRow() const { return scaler_.empty() ? 0 : scaler_.front().firstRow(0); }
  [[nodiscard]] uint32_t endRow() const {
    return scaler_.empty() ? sourceHeight_ : scaler_.front().endRow(scaler_.front().height() - 1);
  }
  /// For a decoder that makes its picture whole at the bitmap's own size (libwebp scaling as it
  /// decodes, an interlaced PNG's passes): the bitmap's pixels, `width` x `height` RGBA, to make it
  /// in, every row then counted as made; null when it scales, is turned, goes into a sink, or has
  /// rows already.
  [[nodiscard]] uint8_t* wholePixels();
  /// Converts each pixel of a row as it is made: `conversion` over its pixels, in place.
  using RowConversion = std::function<void(uint8_t* pixels, uint32_t count)>;
  /// For a decoder whose pixels' conversion commutes with the row filter's averaging (opaque
  /// pixels whose values convert by a linear map, such as YCbCr to RGB): its rows given before
  /// their conversion, which `conversion` then does on the scaled rows alone, the fewest pixels.
  /// False, nothing changed, unless it scales and no row has come.
  bool convertMadeRows(RowConversion conversion);
  /// The rows made so far (as stored, when turned).
  [[nodiscard]] uint32_t rowsMade() const { return y_; }
  /// The bitmap; rows not yet reached are zero (clear). Empty when made into a sink.
  [[nodiscard]] std::vector<uint8_t> take() { return std::move(pixels_); }
  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }

 private:
  void made(const uint8_t* row);
  /// Where the row being made goes, turned: its first pixel in the bitmap, and the step to its
  /// next in `pixelStep` (pixels).
  uint8_t* turnedRow(std::ptrdiff_t& pixelStep);

  uint32_t sourceWidth_, sourceHeight_, width_, height_;  // the rows as they come; the bitmap upright
  uint32_t turned_ = 1;            // the orientation its rows are written turned by
  uint32_t madeWidth_, madeHeight_;  // the made rows as stored: the bitmap's sides, swapped when turned so
  RowSink sink_;                   // empty: into pixels_
  RowConversion conversion_;       // of each made row, when its rows come unconverted
  std::vector<uint8_t> converted_;  // a row converted before it is written turned
  std::vector<RowScaler> scaler_;  // one when it scales
  std::vector<uint8_t> pixels_;    // the bitmap; into a sink, the row being made when it scales
  uint32_t sourceRow_ = 0;         // the next source row
  uint32_t y_ = 0;                 // the row being made (as stored)
};

}  // namespace platform
