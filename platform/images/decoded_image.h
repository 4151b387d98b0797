// The picture's types of this layer, below its format decoders and the driver over them
// (image.h): the decoded picture (DecodedImage), what one decode may hold (DecodeBounds), where
// its encoded bytes are (EncodedSource), the size a driver asks a format's decoder for
// (DecodeRequest), and a picture a decoder gives as its header and rows (PictureRows). A format's
// decoder includes this, never the driver's header; the driver's entry points, declared on
// DecodedImage here as its class methods, are defined by the driver (image.cpp), above the
// decoders' table (image_decoders.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/formats/image_signature.h"
#include "platform/images/color_profile.h"
#include "platform/images/picture_refusal.h"
#include "platform/images/row_scaler.h"
#include "platform/objects/object.h"

namespace platform {

/// The most chunks a PNG may have besides its image data and its animation's frames (libpng's own
/// default bound for the chunks it keeps): an ordinary file has a few dozen.
inline constexpr size_t kPNGMaxChunks = 1000;
/// The most frames of an animated image (an animated PNG's frame controls, each with its frame
/// data; the widget's animated WebP images): none is decoded beyond the first, but each costs a
/// walk over its chunks.
inline constexpr uint32_t kMaxAnimationFrames = 1024;

/// What a file's headers say before any pixel is decoded (image_metadata.h reads them).
/// The fields of a TIFF (EXIF) block's IFD0 that this system reads.
struct ExifFields {
  std::optional<uint32_t> orientation;  // tag 0x0112, 1 to 8
  std::optional<std::string> model;     // tag 0x0110, up to its first NUL, as metadataTextAsUTF8
};

struct ImageMetadata {
  ImageSignature format = ImageSignature::jpeg;  // one of kImageFormats
  uint32_t width = 0;   // 0: the header giving the size was not found
  uint32_t height = 0;
  ExifFields exif;
};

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
  /// The worker threads the decoder may decode one picture on besides the caller's thread (0: on the
  /// caller's alone), for a caller with cores to spare while few pictures fit its memory at once;
  /// their memory is in what the decode is reckoned to hold. Only a HEIF's one HEVC picture is
  /// decoded so (libde265's wavefront rows and tiles, and its filters): the same pixels as on one
  /// thread. The driver holds every decode to kMostDecodeThreads, whatever is asked here.
  unsigned decodeThreads = 0;

  /// The most worker threads one decode is given, on any machine: the one cap, which the driver
  /// holds every decode to (a HEIC's picture decodes no faster on more: its wavefront rows wait on
  /// the rows above them, and each thread's stack and rows are in the decode's figure).
  static constexpr unsigned kMostDecodeThreads = 4;
  /// `wanted` worker threads held to kMostDecodeThreads.
  static constexpr unsigned threadsWithin(unsigned wanted) { return wanted < kMostDecodeThreads ? wanted : kMostDecodeThreads; }

  /// What a program can spare for one picture's decode, by the one rule every program's decode
  /// bound follows: the memory its platform ends its process above (`limitBytes`), less what the
  /// process holds resident itself while it decodes (`residentBytes`, measured in a Release build
  /// with a small PNG: no format's first-use libraries mapped, which the driver counts in each
  /// decode's figure, ImageDecoder::libraries), less a tenth of the limit for what the measure
  /// misses (the heap's pieces not given back, a run's spread).
  static constexpr uint64_t spareOfProcess(uint64_t limitBytes, uint64_t residentBytes) {
    const uint64_t held = residentBytes + limitBytes / 10;
    return limitBytes > held ? limitBytes - held : 0;
  }
  /// The bounds of a program's decodes by that rule: `maxPixels` of bitmap, spareOfProcess of its
  /// limit and resident memory, at most `maxCodedPixels` decoded (0: no bound) on at most
  /// `threads` worker threads (kMostDecodeThreads).
  static constexpr DecodeBounds ofProcess(size_t maxPixels, uint64_t limitBytes, uint64_t residentBytes,
                                          bool profileForDrawing, uint64_t maxCodedPixels, unsigned threads = 0) {
    return {maxPixels, spareOfProcess(limitBytes, residentBytes), profileForDrawing, maxCodedPixels,
            threadsWithin(threads)};
  }

  /// For a caller without a memory limit of its own: the bitmap, and as much again for the
  /// decoder.
  static constexpr DecodeBounds ofBitmap(size_t maxPixels) { return {maxPixels, uint64_t{maxPixels} * 8}; }
};

/// How a PNG's encoder (png_coding.h) spends its time, chosen by what the PNG is for:
enum class PNGEffort {
  /// Paeth on every row, deflated whole by libdeflate at level 2 where the memory is spared, else
  /// by zlib at level 3 as the rows come: a picture kept (a share's stored entry).
  Small,
  /// The same, deflated whole at libdeflate's level 1: on a photo some 6 % larger than Small, its
  /// deflate in 40 % of the time (a 1008 x 756 photo's: 11 ms against 27, 1,100,915 bytes against
  /// 1,040,492); as Small as the rows come. A picture sent on once (a notification's attachment).
  Quick,
  /// Rows unfiltered, zlib at level 1, as they come: pictures drawn to be looked at once (flat
  /// colours, gradients, text).
  Fast,
};

/// A caller's watch, on its thread, of the decodes it makes there while the watch lives: once a
/// picture's decoder has let go of what it held only to make the picture (RowsHeader::
/// heldBeforeRows: a HEIF's one picture decoded whole before its rows are converted), `passed` is
/// told how many bytes fewer than its reckoned peak the decode holds from then on, so that a caller
/// that admits decodes by their reckoning (reckonDecodeBytes, image.h) may admit another in that
/// room. Watches nest: the innermost is told.
class DecodePeakWatch {
 public:
  explicit DecodePeakWatch(std::function<void(uint64_t fewerBytes)> passed)
      : passed_(std::move(passed)), outer_(current_) {
    current_ = this;
  }
  ~DecodePeakWatch() { current_ = outer_; }
  DecodePeakWatch(const DecodePeakWatch&) = delete;
  DecodePeakWatch& operator=(const DecodePeakWatch&) = delete;

  /// The driver's word that the decode on this thread holds `fewerBytes` fewer than its reckoned
  /// peak from now on; nothing without a watch.
  static void passed(uint64_t fewerBytes) {
    if (current_ != nullptr && current_->passed_ && fewerBytes > 0) current_->passed_(fewerBytes);
  }

 private:
  std::function<void(uint64_t)> passed_;
  DecodePeakWatch* outer_;
  static inline thread_local DecodePeakWatch* current_ = nullptr;  // the innermost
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
  /// that fits. A refusal is made into `refusal` when given (picture_refusal.h): every picture not
  /// decoded, with its kind, its format and why.
  [[nodiscard]] static Ref<DecodedImage> imageWithBytes(const uint8_t* bytes, size_t size, const DecodeBounds& bounds,
                                                        PictureRefusal* refusal = nullptr);
  /// imageWithBytes under DecodeBounds::ofBitmap(`maxPixels`).
  [[nodiscard]] static Ref<DecodedImage> imageWithBytes(const uint8_t* bytes, size_t size, size_t maxPixels,
                                                        PictureRefusal* refusal = nullptr) {
    return imageWithBytes(bytes, size, DecodeBounds::ofBitmap(maxPixels), refusal);
  }
  /// `imageWithContentsOfFile:` within a memory bound: the file is read as the decoder goes (every
  /// format but WebP, whose file is read whole only when it is no larger than the bound), the
  /// header is checked first,
  /// and the bitmap never exceeds `maxDecodedBytes` (4 bytes a pixel), nor does the decoder's own
  /// memory: a JPEG that is larger is decoded scaled down by 1/2, 1/4 or 1/8 when that fits;
  /// anything else that is larger, or that cannot be read, gives null, its refusal made into
  /// `refusal` when given.
  [[nodiscard]] static Ref<DecodedImage> imageWithContentsOfFile(const std::string& path, size_t maxDecodedBytes,
                                                                 PictureRefusal* refusal = nullptr);
  /// The same under `bounds` (its pixels at most kMaxPixels); a WebP file is read only when it is
  /// no larger than the bitmap may be.
  [[nodiscard]] static Ref<DecodedImage> imageWithContentsOfFile(const std::string& path, const DecodeBounds& bounds,
                                                                 PictureRefusal* refusal = nullptr);
  /// The image of the file `source` written as PNG into a new file at `destination`, as
  /// writePNGToFile would, at the size a JPEG is decoded at within `maxDecodedBytes` (4 bytes a
  /// pixel): its full size, or 1/2, 1/4 or 1/8 of it when that is over. A picture of any format
  /// whose decoder reads its file as it goes is written one row at a time as it is decoded
  /// (writePictureAsPNG, image_decoders.h; an interlaced PNG gathered whole, within the pixel
  /// bound), so its bitmap is never held; one turned upright (an orientation its file names, a
  /// HEIF's 'irot' or 'imir') is made whole first, turned, then written, as is a WebP (read whole,
  /// scaled as it decodes). False, with `destination` as it was, when the image cannot be read or
  /// the PNG written; its refusal made into `refusal` when given (a PNG not written: an I/O failure).
  [[nodiscard]] static bool writePNGFromFile(const std::string& source, const std::string& destination,
                                             size_t maxDecodedBytes, PictureRefusal* refusal = nullptr);
  /// The same under `bounds`: a picture written row by row, never held whole, may give its decoder
  /// all of `bounds.maxBytes`; its PNG deflated as `effort` asks.
  [[nodiscard]] static bool writePNGFromFile(const std::string& source, const std::string& destination,
                                             const DecodeBounds& bounds, PictureRefusal* refusal = nullptr,
                                             PNGEffort effort = PNGEffort::Small);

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
  /// (fs::writeFile), its picture deflated whole when `spareBytes` beside the image hold that
  /// (png_coding.h), as `effort` asks; false, with `path` as it was, when encoding or writing fails.
  [[nodiscard]] bool writePNGToFile(const std::string& path, uint64_t spareBytes = 0,
                                    PNGEffort effort = PNGEffort::Small) const;

  [[nodiscard]] std::string className() const override { return "Image"; }

 private:
  uint32_t width_;
  uint32_t height_;
  std::vector<uint8_t> rgba_;
  ColorProfile profile_;
};

/// `image` resampled (box filter, alpha-weighted: row_scaler.h) to `width` × `height` (each at
/// least 1). The result keeps the image's colour profile.
[[nodiscard]] Ref<DecodedImage> resampleImage(const DecodedImage& image, uint32_t width, uint32_t height);

/// Whether a decode turns its picture upright for the orientation its file names.
enum class Orientation { upright, asStored };

/// Where encoded bytes are: in memory, or in an open file read as the decoder goes.
struct EncodedSource {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  std::FILE* file = nullptr;
};

/// The size a driver asks a decoder for.
struct DecodeRequest {
  enum class Size {
    /// The picture whole: a format that scales as it decodes (JPEG, HEIF, GIF, TIFF, BMP) at its own
    /// size, or 1/2, 1/4 or 1/8 of it over the pixel bound; a PNG or a WebP at its own size, refused
    /// over the bound.
    whole,
    /// Its own size, or 1/2, 1/4 or 1/8 of it over the pixel bound, whatever the format.
    withinBound,
    /// `width` × `height` (each at most its own), the picture scaled to it.
    covering,
    /// The centred part of the picture that has the proportions of `width` × `height`, placed by
    /// the picture's own size and centre, scaled to `width` × `height` (each at most the part's
    /// own): what fills a box of those proportions.
    filling,
  };
  Size size = Size::whole;
  uint32_t width = 0, height = 0;
};

/// The longer side `request` covers (of a covering request; a filling one is made one by the
/// driver); 0 for the picture whole or within the pixel bound (the decoders that scale as they
/// decode give it at its own size, or 1/2, 1/4 or 1/8 of it over the bound).
[[nodiscard]] inline uint32_t coveredSide(const DecodeRequest& request) {
  return request.size == DecodeRequest::Size::covering ? std::max(request.width, request.height) : 0;
}

/// The roads a picture's decode takes, each reckoned at what it holds at its peak by the one
/// reckoning (reckonDecodeBytes, image.h), which is also what its bounds are checked against.
enum class DecodeRoad {
  /// Its rows filtered into a bitmap of the size asked (decodePicture, image_decoders.h).
  bitmap,
  /// Its rows written to a PNG as they are made, no bitmap held (writePNGFromFile; a picture turned
  /// upright goes into a bitmap first, turned, then written).
  pngRows,
  /// An image source's thumbnail (image_source.h): the bitmap covering the size asked, resampled
  /// to it, then turned upright; what a share's stored entry is made from.
  thumbnail,
};

/// The room the one reckoning keeps beside a decode for the colour profile its file may embed, and
/// what the profile's transform keeps (color_profile.h: a Display P3 profile's keeps 0.15 MB, a
/// CMYK press profile's 0.5 MB); a larger one is dropped, told, and its image kept.
inline constexpr uint64_t kProfileRoomBytes = 512u << 10;

/// What a decode into a bitmap holds at its peak: `decoderHeld` bytes of the decoder's own, the
/// bitmap of `width` x `height` and the row filter scaling rows of `givenWidth` x `givenHeight`
/// into it. The driver's one sum for the bitmap road: a decoder never adds it itself, but offers a
/// leaner plan when the driver finds its own over the bound (PictureRows::leaner).
[[nodiscard]] inline uint64_t bitmapDecodeBytes(uint64_t decoderHeld, uint32_t givenWidth, uint32_t givenHeight,
                                                uint32_t width, uint32_t height) {
  return decoderHeld + ScaledBitmap::heldBytes(givenWidth, givenHeight, width, height);
}

/// The sizes a format's decoder gives its rows at.
enum class RowSizes {
  /// Its own size only: the driver's row filter scales them to the size chosen.
  own,
  /// Its own size or 1/8, 2/8, ... 7/8 of it (scaledSide), as libjpeg's DCT scaling gives them: the
  /// least of them that covers the size chosen, which the row filter scales the rest of the way.
  eighths,
  /// Any size up to its own: the size chosen itself (libwebp scales as it decodes).
  any,
};

/// What a format's decoder that gives its picture as rows reckons from its headers before any row:
/// the picture's own size (set as soon as it is read, so a refusal names it), what the decoder holds
/// while it gives its rows at its own size besides the bitmap they go into and the row filter
/// (PictureRows::heldAt for another size), what it holds when it meets a profile its file embeds,
/// the sizes it gives its rows at, and what the pixel bound applies to.
struct RowsHeader {
  uint32_t width = 0, height = 0;
  uint64_t heldBytes = 0;
  uint64_t heldAtProfile = 0;
  /// What the decoder holds at its most before the bitmap or the rows' memory is taken, let go of
  /// by then (a HEIF picture's decoder, gone once the planes its rows come from are made): the
  /// decode holds the larger of this and what it holds beside its rows. 0: nothing besides.
  uint64_t heldBeforeRows = 0;
  RowSizes sizes = RowSizes::own;
  /// Whether the decoder holds the picture whole at its own size before its first row comes (an
  /// interlaced PNG's passes, a lossless WebP, an animation's canvas): the pixel bound applies to
  /// its own size, whatever the size chosen.
  bool heldWhole = false;
  /// Whether a picture asked for whole is refused over the pixel bound rather than decoded scaled
  /// down (a PNG, a WebP: its own size or nothing).
  bool wholeOrNothing = false;
  /// The picture's words in a refusal ("a lossless WebP"); null: its format's ("a WebP").
  const char* kind = nullptr;
  /// The orientation (orientation.h) the row filter writes the rows turned by (a HEIF's own 'irot'
  /// and 'imir'): the rows come as stored, their sides swapped when it swaps them, while every size
  /// here and told to the decoder is the picture's upright. 1: the rows as they come.
  uint32_t turned = 1;
  /// The size the rows come at, upright, when the decoder gives them from a smaller picture of its
  /// own that covers the size chosen (a HEIF's thumbnail item, or its grid's tiles shrunk as they
  /// are copied into their band; set by PictureRows::sizeChosen); 0 x 0: a size of `sizes`.
  uint32_t rowsWidth = 0, rowsHeight = 0;
  /// For a decoder that holds its picture whole (`heldWhole`) and makes it in the bitmap itself when
  /// that is at its own size (ScaledBitmap::wholePixels: an interlaced PNG's passes), else in a
  /// bitmap of its own whose rows it then hands over: that bitmap's bytes, held besides `heldBytes`
  /// only when the rows are scaled.
  uint64_t wholeBytes = 0;
  /// Whether every pixel is opaque, known from the header (a JPEG; a PNG without alpha or a
  /// transparent colour; a GIF whose first frame covers its screen with no transparent index; a
  /// TIFF without an alpha sample; a BMP without an alpha mask): a picture written as PNG as it is
  /// decoded is then written as RGB.
  /// False: written as RGBA.
  bool opaque = false;
};

/// The colour profile a picture written as it is decoded carries into its file: held (`held`), or
/// of `size` bytes read where they lie in the picture's file through `read`, while its decoder
/// lives, as they are written (a JPEG's pieces), never held whole. Neither: none.
struct ProfileToWrite {
  ColorProfile held;
  uint64_t size = 0;
  ColorProfileReader read;
};

/// A picture its format's decoder gives as its header, its profile and its rows, read from its
/// source; the driver chooses the size, checks the bounds, gives the profile its room, filters the
/// rows and makes every refusal (decodePicture, image_decoders.h). A reason the decoder hands over
/// is the words after the picture's name and size ("whose headers are damaged"), or a line of its
/// own that names the format first ("an animated GIF of ...": reasonNamesPicture), its kind in
/// refusalKind.
class PictureRows {
 public:
  virtual ~PictureRows() = default;
  /// What the reason a step hands over tells of: damage unless the decoder says otherwise (a bound
  /// of its own work, a form of its format it does not read, memory it could not have), set beside
  /// the reason; the driver makes the refusal's kind of it, never of the reason's words.
  RefusalKind refusalKind = RefusalKind::damage;
  /// For a bound (refusalKind): what the picture needs or has and the bound it passes, where the
  /// decoder knows them (0: not), and whether that bound is of memory (PictureRefusal's).
  uint64_t refusalNeeded = 0, refusalBound = 0;
  bool refusalOfMemory = false;
  /// Whether that reason names the picture itself, a line of its own ("a HEIF file cut short: ..."),
  /// rather than words that follow the picture's name and size ("whose rows end past the file").
  bool reasonNamesPicture = false;
  /// Reads the headers into `out`; false, with the reason when there is one, for a picture that is
  /// damaged or that this decoder does not read.
  virtual bool readHeader(RowsHeader& out, std::string& reason) = 0;
  /// Told the size chosen for the picture (`width` x `height`; 0 x 0 when even 1/8 of it is over
  /// the pixel bound) and the longer side the request covers (0: none), before its rows' size and
  /// what it holds are reckoned: a decoder whose work depends on them (a HEIF's thumbnail item,
  /// its filters left out for a picture drawn small) plans here from its headers, nothing decoded,
  /// `header`'s `rowsWidth`, `rowsHeight` and `turned` for the picture it gives its rows from.
  /// False, with the reason, for a picture it refuses so (a bound of its own work).
  virtual bool sizeChosen(RowsHeader& /*header*/, uint32_t /*width*/, uint32_t /*height*/, uint32_t /*coveredSide*/,
                          std::string& /*reason*/) {
    return true;
  }
  /// Told that what the decode is reckoned to hold at its peak (its plan, with the driver's bitmap
  /// and row filter) is over the memory bound: the decoder takes the next plan of its own that
  /// holds less (a HEIF's offset filter left out, its thumbnail item given up for its primary
  /// image), `header` set for it as sizeChosen sets it, and the driver reckons again; false when it
  /// has none, its plan kept. Nothing is decoded to plan.
  virtual bool leaner(RowsHeader& /*header*/) { return false; }
  /// What the decoder holds while it gives its rows at `width` x `height` (a size of
  /// `header.sizes`), besides the bitmap they go into and the row filter.
  virtual uint64_t heldAt(const RowsHeader& header, uint32_t /*width*/, uint32_t /*height*/) {
    return header.heldBytes;
  }
  /// Readies the rows, at `width` x `height`, once the bounds are checked, before the profile and
  /// the bitmap are taken (what fails here takes neither); false, with the reason when there is
  /// one, for a damaged file.
  virtual bool startRows(uint32_t /*width*/, uint32_t /*height*/, std::string& /*reason*/) { return true; }
  /// The profile the picture keeps, of those its file embeds, held in `room`; null for none.
  virtual ColorProfile readProfile(const ProfileRoom& /*room*/) { return nullptr; }
  /// The same for a picture written as it is decoded (writePictureAsPNG): readProfile's, held, unless
  /// the decoder reads it again where it lies as it is written, holding only what checking it takes.
  virtual ProfileToWrite readProfileToWrite(const ProfileRoom& room) {
    ProfileToWrite out;
    out.held = readProfile(room);
    return out;
  }
  /// Begins the rows once the profile is read, before the bitmap is taken (what fails here takes no
  /// bitmap: a JPEG gathers a multi-scan file's scans here, after its profile's transform is built),
  /// `besides` the bytes the bitmap and the row filter will hold; false, with the reason when there
  /// is one, for a damaged file.
  virtual bool beginRows(uint64_t /*besides*/, std::string& /*reason*/) { return true; }
  /// Adds the picture's rows, top to bottom, each of the width startRows was given, RGBA pixels, to
  /// `bitmap`; false, with the reason when there is one, when they do not decode.
  virtual bool readRows(ScaledBitmap& bitmap, std::string& reason) = 0;
};

}  // namespace platform
