// libFuzzer target of the WebP wrapper (built and run by scripts/fuzz.sh webp, not by the tests):
// any bytes at a few scales must give nil or an image within the wrapper's limits, never a crash,
// a leak or an oversized allocation.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "liveactivity/webp_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The last byte picks the scale, so the corpus explores odd scales too.
  static const double kScales[] = {1, 2, 3, 0.5, 0, -1, NAN, INFINITY};
  const double scale = size > 0 ? kScales[data[size - 1] % 8] : 1;
  platform::Ref<KVWebPImage> image = KVWebPImage::initWithData(data, size, scale);
  if (!image) return 0;
  if (!std::isfinite(scale) || scale <= 0) std::abort();  // a scale without meaning gives nil
  if (image->frames().size() > kKVWebPMaxFrames) std::abort();
  if (image->size().width * scale > kKVWebPMaxSide + 0.5 || image->size().height * scale > kKVWebPMaxSide + 0.5) std::abort();
  uint64_t pixels = 0;
  for (const auto& frame : image->frames()) {
    const platform::BitmapLayout& layout = frame->layout();
    if (layout.width == 0 || layout.height == 0 || layout.width > kKVWebPMaxSide || layout.height > kKVWebPMaxSide) {
      std::abort();
    }
    if (frame->bytes().size() != layout.bytesPerRow * layout.height || frame->scale() != scale) std::abort();
    pixels += uint64_t{layout.width} * layout.height;
  }
  if (pixels > kKVWebPMaxTotalPixels) std::abort();
  if (image->totalDuration() < 0 || image->frameDuration() < 0) std::abort();
  platform::Ref<platform::Image> platformImage =
      kv_imageWithWebPData(std::make_shared<platform::Data>(data, size), scale);
  if (image->frames().empty() != !platformImage) std::abort();
  if (platformImage && image->isAnimated() && platformImage->duration() != image->totalDuration()) std::abort();
  return 0;
}
