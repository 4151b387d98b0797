// libFuzzer target of the image-source property reader (built and run by scripts/fuzz.sh media):
// the headers of every format read (PNG, JPEG, WebP, HEIF, GIF, TIFF, BMP) from outside give a
// source with consistent properties or none,
// and never a read past the bytes.
#include <cstdint>
#include <cstdlib>

#include "platform/images/image_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto source = platform::ImageSource::createWithData(std::make_shared<platform::Data>(data, size));
  if (!source) return 0;
  platform::Ref<platform::Dictionary> properties = source->copyPropertiesAtIndex(0);
  if (!properties) std::abort();
  auto width = platform::cast<platform::Number>(properties->objectForKey(platform::kCGImagePropertyPixelWidth));
  auto height = platform::cast<platform::Number>(properties->objectForKey(platform::kCGImagePropertyPixelHeight));
  if ((width == nullptr) != (height == nullptr)) std::abort();
  if (width && (width->doubleValue() < 1 || height->doubleValue() < 1)) std::abort();
  if (auto orientation = platform::cast<platform::Number>(properties->objectForKey(platform::kCGImagePropertyOrientation))) {
    if (orientation->doubleValue() < 1 || orientation->doubleValue() > 8) std::abort();
  }
  return 0;
}
