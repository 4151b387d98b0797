// See image_decoders.h: the table of the formats' decoders.
#include "platform/images/image_decoders.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "platform/images/bmp_coding.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/decode_scale.h"
#include "platform/images/gif_coding.h"
#include "platform/images/heif_coding.h"
#include "platform/images/image_metadata.h"
#include "platform/images/jpeg_coding.h"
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
    {ImageSignature::heif, openHEIFRows, true, nullptr, readHEIFHeader, readHEIFOrientation},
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
/// every refusal worded here: the decoder's reason after the picture's name and its size where its
/// headers gave it; a line of its own that names the format first stands as it is.
class PictureRoad {
 public:
  PictureRoad(const ImageDecoder& decoder, const EncodedSource& source, const DecodeBounds& bounds,
              std::string* refusal)
      : decoder_(decoder), reader_(source), bounds_(bounds), refusal_(refusal) {}

  /// Opens the decoder, reads the header, checks the pixel bound and chooses the size `request`
  /// asks for (`size`, its rows at `given`, the decoder's own memory at that size `held`); false,
  /// worded, when the picture cannot be read or is over the bound.
  bool sized(const DecodeRequest& request) {
    rows = decoder_.openRows(reader_, bounds_);
    if (rows == nullptr) return false;
    if (!rows->readHeader(header, reason)) return refused();
    const uint64_t pixels = uint64_t{header.width} * header.height;
    // A picture held whole, or asked for whole of a format that is given whole or not at all, is
    // bounded at its own size.
    if (pixels > bounds_.maxPixels &&
        (header.heldWhole || (header.wholeOrNothing && request.size == DecodeRequest::Size::whole))) {
      if (refusal_ != nullptr) *refusal_ = overPixelBound(what(), bounds_);
      return false;
    }
    size = header.sizes == RowSizes::eighths
               ? eighthsDecodeSize(header.width, header.height, bounds_.maxPixels, coveredSide(request))
               : decodeSize(header.width, header.height, bounds_.maxPixels, coveredSide(request));
    // Rows given at any size come at once at the size the driver scales a covering picture to (each
    // side no larger than asked: decodeSize rounds up), so they are scaled only once.
    if (header.sizes == RowSizes::any && request.size == DecodeRequest::Size::covering && request.width != 0 &&
        request.height != 0 && size.width != 0) {
      size = {std::min(size.width, request.width), std::min(size.height, request.height)};
    }
    if (!rows->sizeChosen(header, size.width, size.height, coveredSide(request), reason)) return refused();
    given = size.width == 0 ? DecodeSize{header.width, header.height} : rowsSize(header, size);
    held = rows->heldAt(header, given.width, given.height);
    if (size.width == 0) {
      (void)scaledDecodeFits(kind().c_str(), header.width, header.height, size, held, bounds_, refusal_);
      return false;
    }
    return true;
  }

  /// Whether the rows come at another size than the picture is made at.
  [[nodiscard]] bool scaled() const { return given.width != size.width || given.height != size.height; }

  /// Whether `used` bytes, the most the decode holds, are within the memory bound; worded when not.
  bool within(uint64_t used) { return bytesWithin(what(), used, bounds_, refusal_); }

  /// Readies the rows at their size and reads the profile into `profile`, in the room `used` bytes
  /// leave (of which the decoder holds `decoderHeld`); false, worded, when the decoder fails.
  bool begin(uint64_t decoderHeld, uint64_t used, ColorProfile& profile) {
    if (!rows->startRows(given.width, given.height, reason)) return refused();
    profile = rows->readProfile(ProfileRoom{bounds_.maxBytes, header.heldAtProfile, used});
    return rows->beginRows(used - decoderHeld, reason) || refused();
  }

  /// Words the decoder's reason, when it gave one, into the refusal; false.
  bool refused() {
    if (refusal_ == nullptr || reason.empty()) return false;
    if (reason.rfind("a ", 0) == 0 || reason.rfind("an ", 0) == 0) {
      *refusal_ = reason;
    } else {
      *refusal_ = (header.width == 0 || header.height == 0 ? kind() : what()) + " " + reason;
    }
    return false;
  }

  std::unique_ptr<PictureRows> rows;
  RowsHeader header;
  std::string reason;
  DecodeSize size, given;
  uint64_t held = 0;

 private:
  [[nodiscard]] std::string kind() const {
    return header.kind != nullptr ? std::string(header.kind) : std::string("a ") + imageFormatRow(decoder_.format)->name;
  }
  [[nodiscard]] std::string what() const { return imageOf(kind().c_str(), header.width, header.height); }

  const ImageDecoder& decoder_;
  SourceReader reader_;
  const DecodeBounds& bounds_;
  std::string* refusal_;
};

}  // namespace

Ref<DecodedImage> decodePicture(const ImageDecoder& decoder, const EncodedSource& source, const DecodeBounds& bounds,
                                const DecodeRequest& request, std::string* refusal) {
  PictureRoad road(decoder, source, bounds, refusal);
  if (!road.sized(request)) return nullptr;
  const DecodeSize given = road.given;
  const DecodeSize size = road.size;
  // A picture held whole in a bitmap of its own when its rows are scaled (RowsHeader::wholeBytes).
  const uint64_t held = road.held + (road.scaled() ? road.header.wholeBytes : 0);
  // The most the decode holds: the decoder's own, the bitmap and what scales into it (or what the
  // decoder holds before them, when more).
  const uint64_t used = std::max(road.header.heldBeforeRows,
                                 held + ScaledBitmap::heldBytes(given.width, given.height, size.width, size.height));
  ColorProfile profile;
  if (!road.within(used) || !road.begin(held, used, profile)) return nullptr;
  ScaledBitmap bitmap(given.width, given.height, size.width, size.height, road.header.turned);
  if (!road.rows->readRows(bitmap, road.reason)) {
    road.refused();
    return nullptr;
  }
  return std::make_shared<DecodedImage>(bitmap.width(), bitmap.height(), bitmap.take(), std::move(profile));
}

PNGRoad writePictureAsPNG(const ImageDecoder& decoder, const EncodedSource& source, const DecodeBounds& bounds,
                          const fs::ByteSink& sink, std::string* refusal) {
  PictureRoad road(decoder, source, bounds, refusal);
  if (!road.sized({DecodeRequest::Size::withinBound})) return PNGRoad::failed;
  // Rows written turned go into a bitmap: the picture turned whole, then written.
  if (road.header.turned != 1) return PNGRoad::bitmap;
  const DecodeSize given = road.given;
  const DecodeSize size = road.size;
  // No bitmap: a picture the decoder holds whole, which it then makes in one of its own
  // (RowsHeader::wholeBytes); the row filter's scaler and made row (rowsHeldBytes, less the source
  // row, which is the decoder's to hand over); and the encoder (PNGRowEncoder::heldBytes).
  const uint64_t held = road.held + road.header.wholeBytes;
  const uint64_t used = std::max(road.header.heldBeforeRows,
                                 held + ScaledBitmap::rowsHeldBytes(given.width, given.height, size.width, size.height) -
                                     uint64_t{given.width} * 4 + PNGRowEncoder::heldBytes(size.width));
  ColorProfile profile;
  if (!road.within(used) || !road.begin(held, used, profile)) return PNGRoad::failed;
  PNGRowEncoder encoder(sink);
  if (!encoder.begin(size.width, size.height, road.header.opaque, profile)) return PNGRoad::failed;
  // Each row is encoded as soon as it is made; a row that cannot be ends the rows (a sink's pieces
  // refused): the encoder stays failed, and the PNG with it.
  bool encoding = true;
  ScaledBitmap rows(given.width, given.height, size.width, size.height,
                    [&](uint32_t, const uint8_t* made) { encoding = encoding && encoder.writeRGBA(made); });
  if (!road.rows->readRows(rows, road.reason)) {
    road.refused();
    return PNGRoad::failed;
  }
  return encoding && encoder.finish() ? PNGRoad::written : PNGRoad::failed;
}

}  // namespace platform
