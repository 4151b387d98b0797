// See image_decoders.h: the table of the formats' decoders.
#include "platform/images/image_decoders.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/images/bmp_coding.h"
#include "platform/images/codec_libraries.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/decode_scale.h"
#include "platform/images/gif_coding.h"
#include "platform/images/heif_coding.h"
#include "platform/images/image_metadata.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/orientation.h"
#include "platform/images/png_coding.h"
#include "platform/images/png_decoder.h"
#include "platform/images/tiff_coding.h"
#include "platform/images/webp_decoder.h"

namespace platform {

namespace {

/// A WebP file is read whole when no larger than the pixels it may give.
uint64_t webpFileBytes(const DecodeBounds& bounds) { return uint64_t{bounds.maxPixels} * 4; }

constexpr ImageDecoder kDecoders[] = {
    {ImageSignature::png, openPNGRows, true, nullptr, readPNGHeader, readPNGOrientation},
    {ImageSignature::jpeg, openJPEGRows, true, nullptr, readJPEGHeader, readJPEGOrientation},
    {ImageSignature::webp, openWebPRows, false, webpFileBytes, readWebPHeader, readWebPOrientation},
    {ImageSignature::heif, openHEIFRows, true, nullptr, readHEIFHeader, readHEIFOrientation, &codecs::kHEVCLibraries},
    {ImageSignature::gif, openGIFRows, true, nullptr, readGIFHeader, readNoOrientation},
    {ImageSignature::tiff, openTIFFRows, true, nullptr, readTIFFHeader, readTIFFOrientation},
    {ImageSignature::bmp, openBMPRows, true, nullptr, readBMPHeader, readNoOrientation},
};

/// Whether the decoders' table has one row for each format of kImageFormats, in its order, each
/// with its decoder of rows and its readers of headers and orientation.
constexpr bool rowsAgree() {
  if (std::size(kDecoders) != std::size(kImageFormats)) return false;
  for (size_t i = 0; i < std::size(kDecoders); ++i) {
    if (kDecoders[i].format != kImageFormats[i].signature || kDecoders[i].openRows == nullptr ||
        kDecoders[i].readHeader == nullptr || kDecoders[i].readOrientation == nullptr) {
      return false;
    }
  }
  return true;
}
static_assert(rowsAgree(), "the decoders' table has one row for each row of kImageFormats, in its order");

}  // namespace

uint64_t unmappedLibraryBytes(const ImageDecoder& decoder) {
  return decoder.libraries != nullptr ? decoder.libraries->unmappedBytes() : 0;
}

const ImageDecoder* imageDecoder(ImageSignature format) {
  for (size_t i = 0; i < std::size(kImageFormats); ++i) {
    if (kImageFormats[i].signature == format) return &kDecoders[i];
  }
  return nullptr;
}

namespace {

/// The size `header`'s decoder gives its rows at when the picture is wanted at `target` (a size no
/// larger than its own): the size of the smaller picture it gives them from, its own, the least of
/// its eighths that covers `target`, or `target`.
DecodeSize rowsSize(const RowsHeader& header, const DecodeSize& target) {
  if (header.rowsWidth != 0 && header.rowsHeight != 0) return {header.rowsWidth, header.rowsHeight};
  switch (header.sizes) {
    case RowSizes::own: break;
    case RowSizes::any: return target;
    case RowSizes::eighths:
      for (unsigned num = 1; num < 8; ++num) {
        if (scaledSide(header.width, num) >= target.width && scaledSide(header.height, num) >= target.height) {
          return {static_cast<uint32_t>(scaledSide(header.width, num)), static_cast<uint32_t>(scaledSide(header.height, num))};
        }
      }
      break;
  }
  return {header.width, header.height};
}

}  // namespace

namespace {

/// One picture's road through the spine, the same for a picture decoded into a bitmap
/// (decodePicture) and one written as PNG as it is decoded (writePictureAsPNG): its decoder opened
/// over the source, its header read, the pixel bound checked and the size chosen (`sized`), the
/// memory bound checked (`within`), its rows readied and its profile read in its room (`begin`), and
/// every refusal made here: its kind as the check or the decoder says, the picture's name and its
/// size where its headers gave it, and the decoder's reason after them (or standing alone where it
/// names the picture itself). A decoder that fails without a reason is told as damaged, cut short
/// where it read to the source's end.
class PictureRoad {
  // Before the decoder's rows, which may keep the bounds they were opened under to their end.
  /// What the libraries its decoder maps at first use add to the process, until they are mapped.
  const uint64_t libraries_;
  /// The bounds the decoder is held to (decoderBounds).
  const DecodeBounds bounds_;

 public:
  PictureRoad(const ImageDecoder& decoder, const EncodedSource& source, const DecodeBounds& bounds,
              PictureRefusal* refusal, std::optional<uint64_t> libraries)
      : libraries_(libraries.value_or(unmappedLibraryBytes(decoder))),
        bounds_(decoderBounds(bounds, libraries_)),
        decoder_(decoder),
        reader_(source),
        asked_(bounds),
        refusal_(refusal) {}

  /// What the libraries its decoder maps at first use add to the process, until they are mapped
  /// (ImageDecoder::libraries): counted in its figure (reckonPicture) and against its bound.
  [[nodiscard]] uint64_t libraries() const { return libraries_; }

  /// Opens the decoder, reads the header, checks the pixel bound and chooses the size `request`
  /// asks for (`size`, its rows at `given`, the decoder's own memory at that size `held`); false,
  /// its refusal made, when the picture cannot be read or is over the bound.
  bool sized(const DecodeRequest& request) {
    request_ = request;
    rows = decoder_.openRows(reader_, bounds_);
    if (rows == nullptr) return refused();
    if (!rows->readHeader(header, reason)) return refused();
    const uint64_t pixels = uint64_t{header.width} * header.height;
    // A picture held whole, or asked for whole of a format that is given whole or not at all, is
    // bounded at its own size.
    if (pixels > bounds_.maxPixels &&
        (header.heldWhole || (header.wholeOrNothing && request.size == DecodeRequest::Size::whole))) {
      return boundRefused(record(), what(), header.width, header.height, overPixelBound(bounds_), pixels,
                          bounds_.maxPixels);
    }
    // A filling request is met as the covering one of the picture scaled so that its part covers
    // the size asked, the part then cut from the rows as the row filter makes the bitmap (window).
    const DecodeRequest covering = request.size == DecodeRequest::Size::filling ? coveringOfPart(request) : request;
    size = header.sizes == RowSizes::eighths
               ? eighthsDecodeSize(header.width, header.height, bounds_.maxPixels, coveredSide(covering))
               : decodeSize(header.width, header.height, bounds_.maxPixels, coveredSide(covering));
    // A covering picture is made at the size asked (decodeSize rounds each side up), from rows of
    // that size or of the least larger one the decoder gives, so they are scaled only once.
    const bool covers = covering.size == DecodeRequest::Size::covering && covering.width != 0 && covering.height != 0 &&
                        size.width >= covering.width && size.height >= covering.height;
    if (covering.size == DecodeRequest::Size::covering && covering.width != 0 && covering.height != 0 && size.width != 0) {
      size = {std::min(size.width, covering.width), std::min(size.height, covering.height)};
    }
    if (!rows->sizeChosen(header, size.width, size.height, coveredSide(covering), reason)) return refused();
    covers_ = covers;
    rowsChosen();
    if (size.width == 0) {
      (void)scaledDecodeFits(kind().c_str(), header.width, header.height, size, held, bounds_, record());
      return false;
    }
    return true;
  }

  /// Takes the decoder's leaner plans (PictureRows::leaner) while what the decode holds at its peak
  /// on `road` is over the memory bound, each reckoned again here.
  void fit(DecodeRoad road) {
    while (peak(road) > bounds_.maxBytes && rows->leaner(header)) rowsChosen();
  }

  /// The size the rows come at for the size chosen (`given`), the bitmap's (`made`, and of a filling
  /// request the part cut, `window`), and what the decoder holds giving them (`held`).
  void rowsChosen() {
    const DecodeRequest& request = request_;
    given = size.width == 0 ? DecodeSize{header.width, header.height} : rowsSize(header, size);
    // A part filled from rows its decoder scales comes from rows of at least two pixels a side to
    // each pixel made where the picture has them: libjpeg's scaled inverse DCT keeps too little of
    // an 8 x 8 block to stand for the block's average alone, and libwebp's scaler places the part's
    // edges only to its whole pixels (a level or more off Pillow's box filter on fine detail), which
    // the row filter's boxes then make up.
    if (request.size == DecodeRequest::Size::filling &&
        (header.sizes == RowSizes::eighths || header.sizes == RowSizes::any) && header.rowsWidth == 0 &&
        size.width != 0) {
      given = rowsSize(header, {static_cast<uint32_t>(std::min<uint64_t>(header.width, uint64_t{size.width} * 2)),
                                static_cast<uint32_t>(std::min<uint64_t>(header.height, uint64_t{size.height} * 2))});
    }
    made = size;
    window.reset();
    if (request.size == DecodeRequest::Size::filling && size.width != 0) cutPart(covers_);
    held = rows->heldAt(header, given.width, given.height);
  }

  /// Whether the rows come at another size than the picture is made at, or are cut.
  [[nodiscard]] bool scaled() const { return given.width != made.width || given.height != made.height || window; }

  /// Whether its rows go to a sink as they are made, no bitmap held, on `road`: rows to a PNG of a
  /// picture its row filter does not turn (one turned is made whole in a bitmap first).
  [[nodiscard]] bool intoSink(DecodeRoad road) const { return road == DecodeRoad::pngRows && header.turned == 1; }

  /// What the decoder holds on `road`: its own, and a picture it holds whole in a bitmap of its own
  /// (RowsHeader::wholeBytes) when its rows are scaled or go to a sink.
  [[nodiscard]] uint64_t decoderHeld(DecodeRoad road) const {
    return held + (intoSink(road) || scaled() ? header.wholeBytes : 0);
  }

  /// What rows written as PNG as they are made hold, no bitmap: the decoder's own, the row filter's
  /// scaler and made row (rowsHeldBytes, less the source row, which is the decoder's to hand over)
  /// and the encoder deflating as they come (PNGRowEncoder::heldBytes).
  [[nodiscard]] uint64_t rowsHeld() const {
    return decoderHeld(DecodeRoad::pngRows) +
           ScaledBitmap::rowsHeldBytes(given.width, given.height, made.width, made.height) - uint64_t{given.width} * 4 +
           PNGRowEncoder::heldBytes(made.width);
  }

  /// The one reckoning of what the picture's decode holds at its peak on `road`, from its header
  /// and the size chosen: what its bound is checked against (`within`) and what a caller admits it
  /// by (reckonDecodeBytes). Into a bitmap: the decoder's own, the bitmap and what scales into it
  /// (bitmapDecodeBytes), and for rows to a PNG that are turned, the bitmap then written
  /// (pngFromBitmapBytes). Into a sink: what the rows hold as they come (rowsHeld), and the picture
  /// filtered and deflated whole where the bound holds that (deflatesWhole). On either, what the
  /// decoder holds before its rows, when more (RowsHeader::heldBeforeRows).
  [[nodiscard]] uint64_t peak(DecodeRoad road) const {
    if (intoSink(road)) {
      if (!deflatesWhole()) return std::max(header.heldBeforeRows, rowsHeld());
      // The filtered rows gathered as they come; deflated at finish, the decoder let go.
      return std::max({header.heldBeforeRows, rowsHeld() + pngFilteredBytes(made.width, made.height, header.opaque),
                       pngWholeDeflateBytes(made.width, made.height, header.opaque) +
                           PNGRowEncoder::heldBytes(made.width)});
    }
    const uint64_t decode = std::max(header.heldBeforeRows,
                                     bitmapDecodeBytes(decoderHeld(road), given.width, given.height, made.width, made.height));
    // Rows to a PNG that are turned as they are filtered: made whole in a bitmap, then written.
    return road == DecodeRoad::pngRows ? std::max(decode, pngFromBitmapBytes(bounds_, made.width, made.height, header.opaque)) : decode;
  }

  /// Whether rows written as PNG are deflated whole: when the bound holds, with a profile's room, the
  /// filtered rows gathered beside what the rows hold as they come, and then their deflate
  /// (pngWholeDeflateBytes), the decoder let go; else each row is deflated as it comes.
  [[nodiscard]] bool deflatesWhole() const {
    const uint64_t gathered = rowsHeld() + pngFilteredBytes(made.width, made.height, header.opaque);
    const uint64_t deflated = pngWholeDeflateBytes(made.width, made.height, header.opaque) + PNGRowEncoder::heldBytes(made.width);
    return std::max(gathered, deflated) + kProfileRoomBytes <= bounds_.maxBytes;
  }

  /// Whether `used` bytes, the most the decode holds, and the libraries its decoder maps are within
  /// the memory bound asked; its refusal made when not.
  bool within(uint64_t used) {
    return bytesWithin(what(), header.width, header.height, used + libraries_, asked_, record());
  }

  /// Readies the rows at their size and reads the profile into `profile`, in the room `used` bytes
  /// leave (of which the decoder holds `decoderHeld`); false, its refusal made, when the decoder fails.
  bool begin(uint64_t decoderHeld, uint64_t used, ColorProfile& profile) {
    if (!rows->startRows(given.width, given.height, reason)) return refused();
    profile = rows->readProfile(room(used));
    return rows->beginRows(used - decoderHeld, reason) || refused();
  }
  /// The same for rows written as they are made, the profile as its file carries it (read where it
  /// lies as it is written, where its decoder can: PictureRows::readProfileToWrite).
  bool begin(uint64_t decoderHeld, uint64_t used, ProfileToWrite& profile) {
    if (!rows->startRows(given.width, given.height, reason)) return refused();
    profile = rows->readProfileToWrite(room(used));
    return rows->beginRows(used - decoderHeld, reason) || refused();
  }

  /// Makes the refusal of a picture read whose PNG could not be written (the sink refused a piece).
  /// `shortOfMemory`: its encoder's memory could not be had (a shortage, told as one).
  PNGRoad unwritten(bool shortOfMemory = false) {
    if (PictureRefusal* out = record()) *out = PictureRefusal::pngUnwritten(picture(what()), shortOfMemory);
    return PNGRoad::failed;
  }

  /// Makes the refusal of the step that failed from what the decoder handed over; false.
  bool refused() {
    PictureRefusal* out = record();
    if (out == nullptr) return false;
    const bool named = rows != nullptr && rows->reasonNamesPicture && !reason.empty();
    const RefusedPicture refused =
        picture(named ? std::string() : header.width == 0 || header.height == 0 ? kind() : what());
    if (reason.empty()) {
      // No word from the decoder: damaged, or cut short where it read to the end of what there is.
      *out = reader_.readPastEnd() ? PictureRefusal::cutShort(refused, reader_.size())
                                   : PictureRefusal::damaged(refused, {});
    } else if (rows == nullptr) {
      *out = PictureRefusal::damaged(refused, reason);
    } else {
      // Of the kind its decoder says, never of its words.
      *out = PictureRefusal::ofKind(rows->refusalKind, refused, reason, rows->refusalNeeded, rows->refusalBound,
                                    rows->refusalOfMemory);
    }
    return false;
  }

  std::unique_ptr<PictureRows> rows;
  RowsHeader header;
  std::string reason;
  /// The picture's size chosen, the size its rows come at, and the bitmap's: the size chosen, or of
  /// a filling request the part `window` of the rows (as they come) scaled.
  DecodeSize size, given, made;
  std::optional<SourceWindow> window;
  uint64_t held = 0;

 private:
  /// The centred part of the picture (its own size) that has the proportions of `request`, as its
  /// sides in its own pixels.
  [[nodiscard]] std::pair<double, double> partOf(const DecodeRequest& request) const {
    const double width = header.width, height = header.height;
    if (request.width == 0 || request.height == 0) return {width, height};
    // Its whole height where the picture is wider than the request's proportions, else its width.
    if (uint64_t{header.width} * request.height >= uint64_t{header.height} * request.width) {
      return {height * request.width / request.height, height};
    }
    return {width, width * request.height / request.width};
  }

  /// The size filling `request` asks of the part: the request's, each side at most the part's own.
  [[nodiscard]] DecodeSize filled(const DecodeRequest& request) const {
    const auto [partWidth, partHeight] = partOf(request);
    const auto within = [](uint32_t side, double own) {
      return std::max<uint32_t>(1, std::min<uint32_t>(side, static_cast<uint32_t>(std::floor(own))));
    };
    return {within(request.width, partWidth), within(request.height, partHeight)};
  }

  /// The covering request that meets a filling one: the whole picture at the scale its part is
  /// made at, each side rounded up and at most its own.
  [[nodiscard]] DecodeRequest coveringOfPart(const DecodeRequest& request) const {
    const auto [partWidth, partHeight] = partOf(request);
    const DecodeSize part = filled(request);
    const auto scaled = [](uint32_t own, double partSide, uint32_t side) {
      return std::clamp<uint32_t>(static_cast<uint32_t>(std::ceil(own * (side / partSide) - 1e-9)), 1, own);
    };
    return {DecodeRequest::Size::covering, scaled(header.width, partWidth, part.width),
            scaled(header.height, partHeight, part.height)};
  }

  /// Cuts the part a filling `request_` asks for from the rows: `window`, placed by the picture's
  /// own size and centre in the rows as they come (given at a scale of their decoder's, libjpeg's
  /// eighths exactly), and `made`, the size asked when the picture was chosen at a size covering it
  /// (`covers`), else the part of the smaller size chosen under the pixel bound.
  void cutPart(bool covers) {
    const auto [partWidth, partHeight] = partOf(request_);
    if (covers) {
      made = filled(request_);
    } else {
      const auto within = [](double side) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::floor(side + 1e-9))); };
      made = {within(size.width * partWidth / header.width), within(size.height * partHeight / header.height)};
    }
    // The scale of the rows: an eighth of libjpeg's rounds their sides up, the picture's own
    // extent a fraction of their last pixel (the largest eighth of their sides, as its decoder
    // takes it).
    double scaleX = static_cast<double>(given.width) / header.width;
    double scaleY = static_cast<double>(given.height) / header.height;
    if (header.sizes == RowSizes::eighths && header.rowsWidth == 0) {
      for (unsigned num = 8; num >= 1; --num) {
        if (scaledSide(header.width, num) == given.width && scaledSide(header.height, num) == given.height) {
          scaleX = scaleY = num / 8.0;
          break;
        }
      }
    }
    SourceWindow part{(header.width - partWidth) / 2 * scaleX, (header.height - partHeight) / 2 * scaleY,
                      partWidth * scaleX, partHeight * scaleY};
    // Centred, the part is where it was in rows that come turned; only its sides swap.
    if (orientationSwapsSides(header.turned)) part = {part.top, part.left, part.height, part.width};
    window = part;
  }

  /// The room a profile has beside a decode that holds `used` bytes at its most.
  [[nodiscard]] ProfileRoom room(uint64_t used) const { return {bounds_.maxBytes, header.heldAtProfile, used}; }

  [[nodiscard]] std::string kind() const {
    return header.kind != nullptr ? std::string(header.kind) : std::string("a ") + imageFormatRow(decoder_.format)->name;
  }
  [[nodiscard]] std::string what() const { return imageOf(kind().c_str(), header.width, header.height); }
  /// The picture a refusal tells of, worded `subject`: its format and the size its header gives.
  [[nodiscard]] RefusedPicture picture(std::string subject) const {
    return {decoder_.format, std::move(subject), header.width, header.height};
  }
  /// The refusal to make, when one is asked for: its format set.
  [[nodiscard]] PictureRefusal* record() const {
    if (refusal_ != nullptr) refusal_->format = decoder_.format;
    return refusal_;
  }

  /// The bounds the decoder is held to: those asked, its worker threads at most the one cap
  /// (DecodeBounds::kMostDecodeThreads) and its memory less the libraries it maps.
  static DecodeBounds decoderBounds(DecodeBounds bounds, uint64_t libraries) {
    bounds.decodeThreads = DecodeBounds::threadsWithin(bounds.decodeThreads);
    bounds.maxBytes = bounds.maxBytes > libraries ? bounds.maxBytes - libraries : 0;
    return bounds;
  }

  const ImageDecoder& decoder_;
  DecodeRequest request_;
  bool covers_ = false;  // a covering picture chosen at a size that covers the request (cutPart)
  SourceReader reader_;
  /// The bounds the caller asked for.
  const DecodeBounds& asked_;
  PictureRefusal* refusal_;
};

}  // namespace

Ref<DecodedImage> decodePicture(const ImageDecoder& decoder, const EncodedSource& source, const DecodeBounds& bounds,
                                const DecodeRequest& request, PictureRefusal* refusal, std::optional<uint64_t> libraries) {
  PictureRoad road(decoder, source, bounds, refusal, libraries);
  if (!road.sized(request)) return nullptr;
  road.fit(DecodeRoad::bitmap);
  const DecodeSize given = road.given;
  const DecodeSize made = road.made;
  const uint64_t held = road.decoderHeld(DecodeRoad::bitmap);
  const uint64_t used = road.peak(DecodeRoad::bitmap);
  ColorProfile profile;
  if (!road.within(used) || !road.begin(held, used, profile)) return nullptr;
  // A decoder that made its picture before its rows has let go of what it held to make it.
  if (road.header.heldBeforeRows > 0) {
    const uint64_t rows = bitmapDecodeBytes(held, given.width, given.height, made.width, made.height);
    if (rows < used) DecodePeakWatch::passed(used - rows);
  }
  ScaledBitmap bitmap(given.width, given.height, made.width, made.height, road.header.turned, road.window);
  if (!road.rows->readRows(bitmap, road.reason)) {
    road.refused();
    return nullptr;
  }
  return std::make_shared<DecodedImage>(bitmap.width(), bitmap.height(), bitmap.take(), std::move(profile));
}

PNGRoad writePictureAsPNG(const ImageDecoder& decoder, const EncodedSource& source, const DecodeBounds& bounds,
                          const fs::ByteSink& sink, PictureRefusal* refusal, PNGEffort effort,
                          std::optional<uint64_t> libraries) {
  PictureRoad road(decoder, source, bounds, refusal, libraries);
  if (!road.sized({DecodeRequest::Size::withinBound})) return PNGRoad::failed;
  road.fit(DecodeRoad::pngRows);
  // Rows written turned go into a bitmap: the picture turned whole, then written.
  if (road.header.turned != 1) return PNGRoad::bitmap;
  const DecodeSize given = road.given;
  const DecodeSize size = road.size;
  const uint64_t held = road.decoderHeld(DecodeRoad::pngRows);
  const uint64_t used = road.peak(DecodeRoad::pngRows);
  ProfileToWrite profile;
  if (!road.within(used) || !road.begin(held, used, profile)) return PNGRoad::failed;
  // Deflated whole where the peak reckoned holds that (PictureRoad::peak), else as the rows come.
  PNGRowEncoder encoder(sink, effort, road.deflatesWhole() ? kPNGSpareUnbounded : 0);
  const bool begun = profile.held ? encoder.begin(size.width, size.height, road.header.opaque, profile.held)
                                  : encoder.begin(size.width, size.height, road.header.opaque, profile.size, profile.read);
  if (!begun) return road.unwritten(encoder.shortOfMemory());
  // Each row is encoded as soon as it is made; a row that cannot be ends the rows (a sink's pieces
  // refused): the encoder stays failed, and the PNG with it.
  bool encoding = true;
  ScaledBitmap rows(given.width, given.height, size.width, size.height,
                    [&](uint32_t, const uint8_t* made) { encoding = encoding && encoder.writeRGBA(made); });
  if (!road.rows->readRows(rows, road.reason)) {
    if (!encoding) return road.unwritten(encoder.shortOfMemory());
    road.refused();
    return PNGRoad::failed;
  }
  road.rows.reset();  // the decoder let go before a whole deflate at finish
  return encoding && encoder.finish() ? PNGRoad::written : road.unwritten(encoder.shortOfMemory());
}

std::optional<uint64_t> reckonPicture(const ImageDecoder& decoder, const EncodedSource& source,
                                      const DecodeBounds& bounds, const DecodeRequest& request, DecodeRoad road,
                                      PictureRefusal* refusal, DecodeSize* made, std::optional<uint64_t> libraries) {
  PictureRoad road_(decoder, source, bounds, refusal, libraries);
  if (!road_.sized(request)) return std::nullopt;
  road_.fit(road);
  if (made != nullptr) *made = road_.made;
  return road_.peak(road) + road_.libraries();
}

}  // namespace platform
