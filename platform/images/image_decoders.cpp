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
#include "platform/images/png_decoder.h"
#include "platform/images/tiff_coding.h"
#include "platform/images/webp_decoder.h"

namespace platform {

namespace {

/// A WebP file is read whole when no larger than the pixels it may give.
uint64_t webpFileBytes(const DecodeBounds& bounds) { return uint64_t{bounds.maxPixels} * 4; }

constexpr ImageDecoder kDecoders[] = {
    {ImageSignature::png, nullptr, openPNGRows, true, nullptr, transcodePNGToPNG, readPNGHeader, readPNGOrientation},
    {ImageSignature::jpeg, nullptr, openJPEGRows, true, nullptr, transcodeJPEGToPNG, readJPEGHeader, readJPEGOrientation},
    {ImageSignature::webp, nullptr, openWebPRows, false, webpFileBytes, nullptr, readWebPHeader, readWebPOrientation},
    {ImageSignature::heif, nullptr, openHEIFRows, true, nullptr, nullptr, readHEIFHeader, readHEIFOrientation},
    {ImageSignature::gif, nullptr, openGIFRows, true, nullptr, nullptr, readGIFHeader, readNoOrientation},
    {ImageSignature::tiff, nullptr, openTIFFRows, true, nullptr, nullptr, readTIFFHeader, readTIFFOrientation},
    {ImageSignature::bmp, nullptr, openBMPRows, true, nullptr, nullptr, readBMPHeader, readNoOrientation},
};

/// Whether the decoders' table has one row for each format of kImageFormats, in its order, each
/// with its decoder (of the picture whole, or of its rows) and its readers of headers and orientation.
constexpr bool rowsAgree() {
  if (std::size(kDecoders) != std::size(kImageFormats)) return false;
  for (size_t i = 0; i < std::size(kDecoders); ++i) {
    if (kDecoders[i].format != kImageFormats[i].signature || (kDecoders[i].decode == nullptr) == (kDecoders[i].openRows == nullptr) ||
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

Ref<DecodedImage> decodePicture(const ImageDecoder& decoder, const EncodedSource& source, const DecodeBounds& bounds,
                                const DecodeRequest& request, std::string* refusal) {
  if (decoder.openRows == nullptr) return decoder.decode(source, bounds, request, refusal);
  SourceReader reader(source);
  const std::unique_ptr<PictureRows> rows = decoder.openRows(reader, bounds);
  if (rows == nullptr) return nullptr;
  RowsHeader header;
  std::string reason;
  const auto kind = [&] { return header.kind != nullptr ? std::string(header.kind) : std::string("a ") + imageFormatRow(decoder.format)->name; };
  // The decoder's reason after the picture's name and its size where its headers gave it; a line
  // of its own that names the format first stands as it is.
  const auto refused = [&]() -> Ref<DecodedImage> {
    if (refusal == nullptr || reason.empty()) return nullptr;
    if (reason.rfind("a ", 0) == 0 || reason.rfind("an ", 0) == 0) {
      *refusal = reason;
    } else {
      *refusal = (header.width == 0 || header.height == 0 ? kind() : imageOf(kind().c_str(), header.width, header.height)) +
                 " " + reason;
    }
    return nullptr;
  };
  if (!rows->readHeader(header, reason)) return refused();
  const uint64_t pixels = uint64_t{header.width} * header.height;
  // A picture held whole, or asked for whole of a format that is given whole or not at all, is
  // bounded at its own size.
  if (pixels > bounds.maxPixels &&
      (header.heldWhole || (header.wholeOrNothing && request.size == DecodeRequest::Size::whole))) {
    if (refusal != nullptr) *refusal = overPixelBound(imageOf(kind().c_str(), header.width, header.height), bounds);
    return nullptr;
  }
  DecodeSize size = header.sizes == RowSizes::eighths
                        ? eighthsDecodeSize(header.width, header.height, bounds.maxPixels, coveredSide(request))
                        : decodeSize(header.width, header.height, bounds.maxPixels, coveredSide(request));
  // Rows given at any size come at once at the size the driver scales a covering picture to (each
  // side no larger than asked: decodeSize rounds up), so they are scaled only once.
  if (header.sizes == RowSizes::any && request.size == DecodeRequest::Size::covering && request.width != 0 &&
      request.height != 0 && size.width != 0) {
    size = {std::min(size.width, request.width), std::min(size.height, request.height)};
  }
  if (!rows->sizeChosen(header, size.width, size.height, coveredSide(request), reason)) return refused();
  const DecodeSize given = size.width == 0 ? DecodeSize{header.width, header.height} : rowsSize(header, size);
  // A picture held whole in a bitmap of its own when its rows are scaled (RowsHeader::wholeBytes).
  const bool scaled = given.width != size.width || given.height != size.height;
  const uint64_t held = rows->heldAt(header, given.width, given.height) + (scaled ? header.wholeBytes : 0);
  if (size.width == 0) {
    (void)scaledDecodeFits(kind().c_str(), header.width, header.height, size, held, bounds, refusal);
    return nullptr;
  }
  // The most the decode holds: the decoder's own, the bitmap and what scales into it.
  const uint64_t used = held + ScaledBitmap::heldBytes(given.width, given.height, size.width, size.height);
  if (!bytesWithin(imageOf(kind().c_str(), header.width, header.height), used, bounds, refusal)) return nullptr;
  if (!rows->startRows(given.width, given.height, reason)) return refused();
  ColorProfile profile = rows->readProfile(ProfileRoom{bounds.maxBytes, header.heldAtProfile, used});
  if (!rows->beginRows(used - held, reason)) return refused();
  ScaledBitmap bitmap(given.width, given.height, size.width, size.height, header.turned);
  if (!rows->readRows(bitmap, reason)) return refused();
  return std::make_shared<DecodedImage>(bitmap.width(), bitmap.height(), bitmap.take(), std::move(profile));
}

}  // namespace platform
