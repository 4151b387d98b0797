// See webp_image.h. Each frame's bitstream is decoded by libwebp (platform/images/webp_container.h)
// directly into the memory of a bitmap context of the frame's own size, which becomes the frame's
// image without a copy; a profile the file embeds is converted there to sRGB, the drawing's space.
#include "liveactivity/webp_image.h"

#include <cmath>

#include "platform/images/webp_container.h"

using platform::Ref;

Ref<KVWebPImage> KVWebPImage::initWithData(const uint8_t* bytes, size_t size, double scale) {
  // The scale divides the canvas below; zero, negative or not a number has no meaning.
  if (!std::isfinite(scale) || scale <= 0) return nullptr;
  if (bytes == nullptr || size == 0 || size > kKVWebPMaxInputBytes) return nullptr;
  std::unique_ptr<platform::webp::Container> container = platform::webp::Container::open(bytes, size);
  if (!container) return nullptr;
  const uint32_t canvasWidth = container->canvasWidth(), canvasHeight = container->canvasHeight();
  const uint32_t frameCount = container->frameCount();
  if (canvasWidth > kKVWebPMaxSide || canvasHeight > kKVWebPMaxSide || frameCount > kKVWebPMaxFrames) return nullptr;

  platform::webp::Frame frame;
  if (!container->frame(1, frame)) return nullptr;
  // The container's frame sizes (checked against the canvas by the demuxer) bound the memory all
  // frames will take, so an oversized file is refused before anything is decoded.
  uint64_t pixelsDeclared = 0;
  for (uint32_t number = 1; number <= frameCount && container->frame(number, frame); ++number) {
    pixelsDeclared += uint64_t{frame.width} * frame.height;
  }
  if (pixelsDeclared > kKVWebPMaxTotalPixels || !container->frame(1, frame)) return nullptr;
  Ref<KVWebPImage> image(new KVWebPImage);
  image->size_ = {canvasWidth / scale, canvasHeight / scale};
  image->isAnimated_ = frameCount > 1;
  image->scale_ = scale;
  image->loopCount_ = container->loopCount();
  image->frames_.reserve(frameCount);
  const platform::ColorProfile profile = container->colorProfile();

  uint64_t pixelsDecoded = 0;
  uint32_t lastDurationMilliseconds = 0;
  uint64_t totalMilliseconds = 0;
  for (uint32_t number = 1; number <= frameCount && container->frame(number, frame); ++number) {
    lastDurationMilliseconds = frame.durationMilliseconds;
    platform::webp::Features features;
    // The bitstream's own size decides the memory, whatever the container claims.
    if (!platform::webp::readFeatures(frame.bytes, frame.size, features)) continue;
    if (features.width > kKVWebPMaxSide || features.height > kKVWebPMaxSide) return nullptr;
    pixelsDecoded += uint64_t{features.width} * features.height;
    if (pixelsDecoded > kKVWebPMaxTotalPixels) return nullptr;
    platform::BitmapContext context(features.width, features.height, !(features.hasAlpha || frame.hasAlpha));
    if (!platform::webp::decodePremultipliedBGRA(frame.bytes, frame.size, context.data(), context.byteCount(),
                                                 context.bytesPerRow())) {
      continue;
    }
    if (profile) {
      // Pixels that cannot be converted are shown as they are.
      (void)platform::convertToSRGB(context.data(), context.byteCount() / 4, platform::PixelOrder::premultipliedBGRA,
                                    *profile);
    }
    image->frames_.push_back(context.takeImage(scale));
    totalMilliseconds += frame.durationMilliseconds;
  }
  image->frameDuration_ = lastDurationMilliseconds / 1000.0;
  image->totalDuration_ = static_cast<double>(totalMilliseconds) / 1000.0;
  return image;
}

Ref<KVWebPImage> KVWebPImage::initWithData(const platform::Data& data, double scale) {
  return initWithData(data.bytes().data(), data.bytes().size(), scale);
}

Ref<platform::Image> kv_imageWithWebPData(const Ref<platform::Data>& data, double scale) {
  if (!data) return nullptr;
  Ref<KVWebPImage> image = KVWebPImage::initWithData(*data, scale);
  if (!image) return nullptr;
  // The animation lasts as long as its frames together, not the last frame's time for each.
  if (image->isAnimated()) return platform::Image::animatedImage(image->frames(), image->totalDuration());
  return image->frames().empty() ? nullptr : image->frames().front();
}
