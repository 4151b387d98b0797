// Decoded images (`UIImage` as the notification service and the share extension use it):
// decoding downloaded bytes into an RGBA bitmap and encoding such a bitmap as PNG. Images that
// are drawn (widgets) are the drawing layer's `platform::Image` (platform/graphics/bitmap.h).
//
// What holds for bytes from outside (a download named by a push):
// - The format is recognised by its signature, never by a file name or a server's word: PNG,
//   JPEG, WebP (an animated WebP gives its first frame, as composed on its canvas), HEIF
//   (heif_coding.h), GIF (its first frame: gif_coding.h), TIFF (tiff_coding.h) and BMP
//   (bmp_coding.h) are decoded; anything else gives null.
// - The dimensions are checked before any pixel memory is taken: a bitmap of more than kMaxPixels
//   pixels (or the caller's smaller bound), or an image with a side of zero, gives null.
// - What is held is what the caller keeps, made as the rows are decoded where the format allows:
//   a JPEG is scaled in its inverse DCT; a PNG's rows are box-filtered one at a time as libpng
//   gives them (row_scaler.h), as are a HEIF's, a GIF's, a TIFF's and a BMP's as they come
//   (decoded at 1/2, 1/4 or 1/8 over the pixel bound, as a JPEG is); a still WebP is scaled by
//   libwebp's own scaler as it decodes. So a picture written as PNG (writePNGFromFile) is never
//   held as a bitmap when it is a PNG or a JPEG, and one scaled down (decodeImageScaledTo, image
//   sources' thumbnails) only at its scaled size. Where the format needs the whole picture, an
//   interlaced PNG (whose passes are gathered in a bitmap), a lossless WebP (its decoder's 32-bit
//   picture) or an animated WebP (its canvases), the pixel bound applies to that picture, and an
//   image over it is refused on its one line.
// - So is the memory the decode would hold at once (DecodeBounds::maxBytes): what the caller's
//   process can spare for one image, not the bitmap's size. One account counts it, reckoned from
//   the headers before any of it is taken: the bitmap when one is made (whole, or at the scaled
//   size), the rows it scales through, the colour profile's bytes, and the decoder's own memory.
//   What the decoder holds, by format: a JPEG's coefficients of the whole image when the file has
//   several scans (progressive), and its row buffers (jpeg_coding.h); a PNG's two rows of the file
//   (an interlaced one's whole picture); a WebP's whole 32-bit picture when lossless, its alpha
//   plane and rows when lossy; an animated WebP's two canvases of RGBA besides its first frame's
//   decoder; a HEIF's HEVC picture whole, at any size wanted (heif_coding.h); a GIF's, a TIFF's and
//   a BMP's rows (an interlaced GIF's frame of palette indices). The compressed input, when the
//   caller holds it in memory, is the caller's to count (it gives what is left). libjpeg's own
//   memory limit is set to what is left as a second fence, as is libtiff's.
//   A picture decoded by rows is bounded in work by its pixels at 1/8: an image whose sides at
//   1/8 are still over the pixel bound is refused, whatever it is scaled to.
// - So is the work: a JPEG of more than kJPEGMaxScans scans, or whose scans come out of
//   progression order (jpeg_coding.h), is stopped; a PNG of more than kPNGMaxChunks chunks besides
//   its image data, or an animated one of more than kMaxAnimationFrames frames, is refused before
//   it is decoded, and its text, its animation and other chunks no image needs are skipped unread;
//   a WebP's container is checked whole before any frame is decoded, and only its first frame is;
//   a GIF of more than kMaxAnimationFrames frames is refused before any is decoded.
// - A refusal for a bound can be worded, as one line saying what the image is and which bound it
//   passes, into a `refusal` string the caller gives; other failures (not an image, damaged, not
//   readable) leave it as it is.
// - A picture is given as it is shown: turned upright for the orientation its file names (a JPEG's,
//   a PNG's or a WebP's EXIF block, a TIFF's orientation tag; a HEIF's decoder turns its own), by
//   every decode here, whatever the format (orientation.h). A JPEG or a PNG turned so is held as a
//   bitmap while it is written as PNG, as it cannot be written row by row.
// - A damaged or truncated file gives null; decoding never throws or ends the process.
// - A decoded image knows its colour space (color_profile.h): the ICC profile its file embeds,
//   or sRGB when it has none (or one that does not parse, or does not fit in what the decode can
//   spare beside its own memory: dropped, told on one line, never the image). Its pixels are the file's own values:
//   encoding it again writes the profile with them; drawing it converts them (inSRGB). A grey or
//   CMYK file's own profile converts its pixels to sRGB as it is decoded, and the image is sRGB.
// - A PNG's values are libpng's scaled to 8 bits, whatever its depth; a gAMA chunk is applied
//   (the values turned to the sRGB curve) unless an sRGB chunk or a profile governs the file. An
//   animated PNG gives its default image (the first frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/images/color_profile.h"
#include "platform/objects/object.h"

namespace platform {

/// The most chunks a PNG may have besides its image data and its animation's frames (libpng's own
/// default bound for the chunks it keeps): an ordinary file has a few dozen.
inline constexpr size_t kPNGMaxChunks = 1000;
/// The most frames of an animated image (an animated PNG's frame controls, each with its frame
/// data; the widget's animated WebP images): none is decoded beyond the first, but each costs a
/// walk over its chunks.
inline constexpr uint32_t kMaxAnimationFrames = 1024;

/// What one decode may hold.
struct DecodeBounds {
  /// The bitmap's pixels (4 bytes each); a JPEG over it is decoded scaled down.
  size_t maxPixels = 0;
  /// Everything the decode holds at once: the bitmap when it is made whole, and the decoder's own
  /// memory. A program gives what it can spare for one image: its platform limit minus what it
  /// holds itself.
  uint64_t maxBytes = 0;
  /// What the decode keeps of a colour profile its file embeds, held in `maxBytes` beside the
  /// decode's own memory (a profile that does not fit is dropped, told, and the image kept): the
  /// whole profile, for an image stored again with it; or, for an image that is only drawn
  /// (`profileForDrawing`), only the tags its conversion to sRGB reads (colorProfileTagsForDrawing).
  /// Only a JPEG's profile, gathered from its pieces, is cut so; the other formats keep theirs whole.
  bool profileForDrawing = false;
  /// The most pixels the decoder may decode to make the picture, whatever its size wanted: the
  /// work a program can do within its time budget, decided before any is done (0: no bound).
  /// Only a HEIF's is bounded so: its coded pictures, a grid's tiles each counted (those that
  /// share their bytes too); a picture over it is refused on one line naming its size and the bound.
  uint64_t maxCodedPixels = 0;

  /// For a caller without a memory limit of its own: the bitmap, and as much again for the
  /// decoder.
  static constexpr DecodeBounds ofBitmap(size_t maxPixels) { return {maxPixels, uint64_t{maxPixels} * 8}; }
};

class DecodedImage final : public Object {
 public:
  /// 24 megapixels (96 MB of RGBA): more than any photo a notification shows.
  static constexpr size_t kMaxPixels = 24u * 1000u * 1000u;

  /// Width × height RGBA pixels, 8 bits per channel, rows top to bottom, not premultiplied, in the
  /// colour space of `profile` (null: sRGB).
  DecodedImage(uint32_t width, uint32_t height, std::vector<uint8_t> rgba, ColorProfile profile = nullptr)
      : width_(width), height_(height), rgba_(std::move(rgba)), profile_(std::move(profile)) {}

  /// `imageWithData:`: the decoded image, or null (unknown format, damaged, too large).
  [[nodiscard]] static Ref<DecodedImage> imageWithData(const Data& data);
  /// The same over bytes the caller keeps, refusing images of more than `bounds.maxPixels` pixels
  /// (at most kMaxPixels), or whose decode would hold more than `bounds.maxBytes`, before any
  /// pixel memory is taken; a JPEG over the pixels is decoded scaled down by 1/2, 1/4 or 1/8 when
  /// that fits. A refusal for a bound is worded into `refusal` when given.
  [[nodiscard]] static Ref<DecodedImage> imageWithBytes(const uint8_t* bytes, size_t size, const DecodeBounds& bounds,
                                                        std::string* refusal = nullptr);
  /// imageWithBytes under DecodeBounds::ofBitmap(`maxPixels`).
  [[nodiscard]] static Ref<DecodedImage> imageWithBytes(const uint8_t* bytes, size_t size, size_t maxPixels,
                                                        std::string* refusal = nullptr) {
    return imageWithBytes(bytes, size, DecodeBounds::ofBitmap(maxPixels), refusal);
  }
  /// `imageWithContentsOfFile:` within a memory bound: the file is read as the decoder goes (PNG,
  /// JPEG, HEIF; a WebP file only when it is no larger than the bound, a GIF, TIFF or BMP file only
  /// when the decode's bound holds it, its bytes counted against it), the header is checked first,
  /// and the bitmap never exceeds `maxDecodedBytes` (4 bytes a pixel), nor does the decoder's own
  /// memory: a JPEG that is larger is decoded scaled down by 1/2, 1/4 or 1/8 when that fits;
  /// anything else that is larger, or that cannot be read, gives null. A refusal for a bound is
  /// worded into `refusal` when given.
  [[nodiscard]] static Ref<DecodedImage> imageWithContentsOfFile(const std::string& path, size_t maxDecodedBytes,
                                                                 std::string* refusal = nullptr);
  /// The same under `bounds` (its pixels at most kMaxPixels); a WebP file is read only when it is
  /// no larger than the bitmap may be.
  [[nodiscard]] static Ref<DecodedImage> imageWithContentsOfFile(const std::string& path, const DecodeBounds& bounds,
                                                                 std::string* refusal = nullptr);
  /// The image of the file `source` written as PNG into a new file at `destination`, as
  /// writePNGToFile would, at the size a JPEG is decoded at within `maxDecodedBytes` (4 bytes a
  /// pixel): its full size, or 1/2, 1/4 or 1/8 of it when that is over. A JPEG or a PNG goes over
  /// one row at a time (an interlaced PNG whole, within the pixel bound), so its bitmap is never
  /// held; a WebP is scaled as it decodes. False, with `destination` as it was, when the image
  /// cannot be read or the PNG written; a refusal for a bound is worded into `refusal` when given.
  [[nodiscard]] static bool writePNGFromFile(const std::string& source, const std::string& destination,
                                             size_t maxDecodedBytes, std::string* refusal = nullptr);
  /// The same under `bounds`: a JPEG or a PNG, never held whole, may give its decoder all of
  /// `bounds.maxBytes`.
  [[nodiscard]] static bool writePNGFromFile(const std::string& source, const std::string& destination,
                                             const DecodeBounds& bounds, std::string* refusal = nullptr);

  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }
  [[nodiscard]] const std::vector<uint8_t>& rgba() const { return rgba_; }
  /// The ICC profile of the pixels; null for sRGB.
  [[nodiscard]] const ColorProfile& colorProfile() const { return profile_; }
  /// The image as it is drawn: its pixels converted to sRGB (this image itself when it is sRGB
  /// already; its pixels as they are, counted as sRGB, when they cannot be converted).
  [[nodiscard]] static Ref<DecodedImage> inSRGB(const Ref<DecodedImage>& image);
  /// `image` turned upright for the EXIF `orientation` (orientation.h; 1, or any value but 2 to 8,
  /// leaves it as it is): its own pixels turned when `image` is the only reference to it, else a
  /// copy's, through a second bitmap when `spare` bytes hold one (what the caller can spare beside
  /// the image), else in place; its colour profile kept.
  [[nodiscard]] static Ref<DecodedImage> upright(Ref<DecodedImage> image, uint32_t orientation, uint64_t spare = 0);

  /// `UIImagePNGRepresentation`: the PNG bytes (with the image's profile in an iCCP chunk), or
  /// null when encoding fails.
  [[nodiscard]] Ref<Data> pngData() const;
  /// The PNG encoding written straight into a file at `path` as it is made (no second copy in
  /// memory), under a temporary name that becomes `path` only once the file is complete
  /// (fs::writeFile); false, with `path` as it was, when encoding or writing fails.
  [[nodiscard]] bool writePNGToFile(const std::string& path) const;

  [[nodiscard]] std::string className() const override { return "Image"; }

 private:
  uint32_t width_;
  uint32_t height_;
  std::vector<uint8_t> rgba_;
  ColorProfile profile_;
};

struct EncodedSource;  // jpeg_coding.h

/// Whether a decode turns its picture upright for the orientation its file names.
enum class Orientation { upright, asStored };

/// The image of `source` (any format, from bytes or from a file: read as it decodes, or whole first
/// as imageWithContentsOfFile reads it) scaled down to `width` × `height` of the picture as stored (each
/// side at most the image's own), box-filtered, under `bounds` (its pixels those of the result): a
/// PNG by rows as it is read, a still WebP by libwebp as it decodes, a JPEG at its DCT scale
/// covering the longer side, the others as their rows come, then resampled; and then, unless
/// `orientation` is asStored, turned upright for the orientation its file names (its sides swapped
/// for 5 to 8). Null, and a refusal for a bound worded into `refusal` when given, as imageWithBytes.
[[nodiscard]] Ref<DecodedImage> decodeImageScaledTo(const EncodedSource& source, uint32_t width, uint32_t height,
                                                    const DecodeBounds& bounds, std::string* refusal = nullptr,
                                                    Orientation orientation = Orientation::upright);

}  // namespace platform
