// libFuzzer target of the GIF decoder (gif_coding.h): see format_decode_fuzz.h.
#include "platform/images/gif_coding.h"
#include "platform/images/format_decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  format_fuzz::run(format_fuzz::decodeThroughTable<platform::ImageSignature::gif>, platform::readGIFSize, data, size);
  return format_fuzz::throughDriver(platform::ImageSignature::gif, data, size);
}
