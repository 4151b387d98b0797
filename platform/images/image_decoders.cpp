// See image_decoders.h: the table of the formats' decoders.
#include "platform/images/image_decoders.h"

#include <iterator>

#include "platform/images/bmp_coding.h"
#include "platform/images/gif_coding.h"
#include "platform/images/heif_coding.h"
#include "platform/images/image_metadata.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/png_decoder.h"
#include "platform/images/tiff_coding.h"
#include "platform/images/webp_decoder.h"

namespace platform {

namespace {

Ref<DecodedImage> decodeJPEGPicture(const EncodedSource& source, const DecodeBounds& bounds, const DecodeRequest& request,
                                    std::string* refusal) {
  return decodeJPEG(source, bounds, coveredSide(request), refusal);
}

/// A HEIF from bytes in memory, or from a file read where its boxes say, never whole.
Ref<DecodedImage> decodeHEIFPicture(const EncodedSource& source, const DecodeBounds& bounds, const DecodeRequest& request,
                                    std::string* refusal) {
  if (source.file != nullptr) return decodeHEIFFile(source.file, bounds, coveredSide(request), refusal);
  return decodeFromBytes<decodeHEIF>(source, bounds, request, refusal);
}

/// A WebP file is read whole when no larger than the pixels it may give.
uint64_t webpFileBytes(const DecodeBounds& bounds) { return uint64_t{bounds.maxPixels} * 4; }

constexpr ImageDecoder kDecoders[] = {
    {ImageSignature::png, decodePNGPicture, true, nullptr, transcodePNGToPNG, readPNGHeader, readPNGOrientation},
    {ImageSignature::jpeg, decodeJPEGPicture, true, nullptr, transcodeJPEGToPNG, readJPEGHeader, readJPEGOrientation},
    {ImageSignature::webp, decodeWebPPicture, false, webpFileBytes, nullptr, readWebPHeader, readWebPOrientation},
    {ImageSignature::heif, decodeHEIFPicture, true, nullptr, nullptr, readHEIFHeader, readHEIFOrientation},
    {ImageSignature::gif, decodeGIFPicture, true, nullptr, nullptr, readGIFHeader, readNoOrientation},
    {ImageSignature::tiff, decodeTIFFPicture, true, nullptr, nullptr, readTIFFHeader, readTIFFOrientation},
    {ImageSignature::bmp, decodeBMPPicture, true, nullptr, nullptr, readBMPHeader, readNoOrientation},
};

/// Whether the decoders' table has one row for each format of kImageFormats, in its order, each
/// with its decoder and its readers of headers and orientation.
constexpr bool rowsAgree() {
  if (std::size(kDecoders) != std::size(kImageFormats)) return false;
  for (size_t i = 0; i < std::size(kDecoders); ++i) {
    if (kDecoders[i].format != kImageFormats[i].signature || kDecoders[i].decode == nullptr ||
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

}  // namespace platform
