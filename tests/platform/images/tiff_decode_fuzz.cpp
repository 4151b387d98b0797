// libFuzzer target of the TIFF decoder (tiff_coding.h): see format_decode_fuzz.h.
#include "platform/images/tiff_coding.h"
#include "platform/images/format_decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  format_fuzz::run(format_fuzz::decodeThroughTable<platform::ImageSignature::tiff>, platform::readTIFFSize, data, size);
  return format_fuzz::throughDriver(platform::ImageSignature::tiff, data, size);
}
