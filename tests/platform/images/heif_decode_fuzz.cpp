// libFuzzer target of the HEIF decoder (heif_coding.h): see format_decode_fuzz.h.
#include "platform/images/heif_coding.h"
#include "platform/images/format_decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  format_fuzz::run(platform::decodeHEIF, platform::readHEIFSize, data, size);
  return format_fuzz::throughDriver(platform::ImageSignature::heif, data, size);
}
