// See image_decoders.h: the table of the formats' decoders.
#include "platform/images/image_decoders.h"

#include <algorithm>

#include "platform/images/bmp_coding.h"
#include "platform/images/gif_coding.h"
#include "platform/images/heif_coding.h"
#include "platform/images/png_decoder.h"
#include "platform/images/tiff_coding.h"
#include "platform/images/webp_decoder.h"

namespace platform {

namespace {

/// The longer side a request covers; 0 for the picture whole or within the pixel bound (the
/// decoders that scale as they decode give it at its own size, or 1/2, 1/4 or 1/8 of it over the
/// bound).
uint32_t coveredSide(const DecodeRequest& request) {
  return request.size == DecodeRequest::Size::covering ? std::max(request.width, request.height) : 0;
}

Ref<DecodedImage> decodeJPEGPicture(const EncodedSource& source, const DecodeBounds& bounds, const DecodeRequest& request,
                                    std::string* refusal) {
  return decodeJPEG(source, bounds, coveredSide(request), refusal);
}

/// A decoder of bytes in memory, `decode` as heif_coding.h, gif_coding.h, tiff_coding.h and
/// bmp_coding.h give theirs.
template <Ref<DecodedImage> (*decode)(const uint8_t*, size_t, const DecodeBounds&, uint32_t, std::string*)>
Ref<DecodedImage> fromBytes(const EncodedSource& source, const DecodeBounds& bounds, const DecodeRequest& request,
                            std::string* refusal) {
  if (source.file != nullptr || source.bytes == nullptr) return nullptr;
  return decode(source.bytes, source.size, bounds, coveredSide(request), refusal);
}

/// A HEIF from bytes in memory, or from a file read where its boxes say, never whole.
Ref<DecodedImage> decodeHEIFPicture(const EncodedSource& source, const DecodeBounds& bounds, const DecodeRequest& request,
                                    std::string* refusal) {
  if (source.file != nullptr) return decodeHEIFFile(source.file, bounds, coveredSide(request), refusal);
  return fromBytes<decodeHEIF>(source, bounds, request, refusal);
}

/// A WebP file is read whole when no larger than the pixels it may give.
uint64_t webpFileBytes(const DecodeBounds& bounds) { return uint64_t{bounds.maxPixels} * 4; }

constexpr ImageDecoder kDecoders[] = {
    {ImageSignature::png, decodePNGPicture, true, nullptr, transcodePNGToPNG},
    {ImageSignature::jpeg, decodeJPEGPicture, true, nullptr, transcodeJPEGToPNG},
    {ImageSignature::webp, decodeWebPPicture, false, webpFileBytes, nullptr},
    {ImageSignature::heif, decodeHEIFPicture, true, nullptr, nullptr},
    {ImageSignature::gif, fromBytes<decodeGIF>, false, nullptr, nullptr},
    {ImageSignature::tiff, fromBytes<decodeTIFF>, false, nullptr, nullptr},
    {ImageSignature::bmp, fromBytes<decodeBMP>, false, nullptr, nullptr},
};

}  // namespace

const ImageDecoder* imageDecoder(ImageSignature format) {
  for (const ImageDecoder& decoder : kDecoders) {
    if (decoder.format == format) return &decoder;
  }
  return nullptr;
}

}  // namespace platform
