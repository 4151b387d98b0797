// libFuzzer target of the HEIF decoder (heif_coding.h): see format_decode_fuzz.h.
#include "platform/images/heif_coding.h"
#include "platform/images/format_decode_fuzz.h"

// Puts the same input through the table's decode and the size reader first, then the driver, whose
// result libFuzzer gets.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Wraps readHEIFSize in the four-parameter shape of ReadSize, passing its result on unchanged.
  const format_fuzz::ReadSize readSize = [](const uint8_t* bytes, size_t count, uint32_t& width, uint32_t& height) {
    return platform::readHEIFSize(bytes, count, width, height);
  };
  format_fuzz::run(format_fuzz::decodeThroughTable<platform::ImageSignature::heif>, readSize, data, size);
  return format_fuzz::throughDriver(platform::ImageSignature::heif, data, size);
}
