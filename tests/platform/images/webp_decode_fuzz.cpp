// libFuzzer target of the WebP decoder through the driver (image_decoders.h): see format_decode_fuzz.h.
#include "platform/images/format_decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return format_fuzz::throughDriver(platform::ImageSignature::webp, data, size);
}
