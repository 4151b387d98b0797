// libFuzzer target of the EXIF/TIFF reader (built and run by scripts/fuzz.sh media, not by the
// tests): any block is read within its bounds, and what it reports is within the limits.
#include <cstdint>
#include <cstdlib>

#include "platform/images/image_metadata.h"
#include "platform/objects/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<platform::ExifFields> fields = platform::readExifTIFF(data, size);
  if (fields) {
    if (fields->orientation && (*fields->orientation < 1 || *fields->orientation > 8)) std::abort();
    if (fields->model && fields->model->size() > platform::kMaxModelBytes) std::abort();
    if (fields->model && !platform::isValidUTF8(*fields->model)) std::abort();
  }
  return 0;
}
