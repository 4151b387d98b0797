// libFuzzer target of the BMP decoder (bmp_coding.h): see format_decode_fuzz.h.
#include "platform/images/bmp_coding.h"
#include "platform/images/format_decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  format_fuzz::run(format_fuzz::decodeThroughTable<platform::ImageSignature::bmp>, platform::readBMPSize, data, size);
  return format_fuzz::throughDriver(platform::ImageSignature::bmp, data, size);
}
