// See image_decoders.h: the table of the formats' decoders.
#include "platform/images/image_decoders.h"

#include "platform/images/bmp_coding.h"
#include "platform/images/gif_coding.h"
#include "platform/images/heif_coding.h"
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
    {ImageSignature::png, decodePNGPicture, true, nullptr, transcodePNGToPNG},
    {ImageSignature::jpeg, decodeJPEGPicture, true, nullptr, transcodeJPEGToPNG},
    {ImageSignature::webp, decodeWebPPicture, false, webpFileBytes, nullptr},
    {ImageSignature::heif, decodeHEIFPicture, true, nullptr, nullptr},
    {ImageSignature::gif, decodeGIFPicture, true, nullptr, nullptr},
    {ImageSignature::tiff, decodeTIFFPicture, true, nullptr, nullptr},
    {ImageSignature::bmp, decodeBMPPicture, true, nullptr, nullptr},
};

}  // namespace

const ImageDecoder* imageDecoder(ImageSignature format) {
  for (const ImageDecoder& decoder : kDecoders) {
    if (decoder.format == format) return &decoder;
  }
  return nullptr;
}

}  // namespace platform
