// WebP images of the extension: every frame of a still or animated file, each decoded on its own
// (at its own size; offsets, blending and disposal are not applied) straight into the memory of
// a bitmap context, and the platform image made of them. No view calls it.
//
// Limits that keep hostile files from taking the process down: input of at most
// kKVWebPMaxInputBytes, a canvas and frames of at most kKVWebPMaxSide pixels a side, at most
// kKVWebPMaxFrames frames and kKVWebPMaxTotalPixels decoded pixels in all; anything beyond gives
// nil, as does a scale that is not a finite positive number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/graphics/bitmap.h"
#include "platform/images/image.h"
#include "platform/objects/object.h"
#include "platform/runtime/geometry.h"

inline constexpr size_t kKVWebPMaxInputBytes = 32u * 1024 * 1024;
inline constexpr uint32_t kKVWebPMaxSide = 4096;
inline constexpr uint32_t kKVWebPMaxFrames = platform::kMaxAnimationFrames;
/// 256 MB of pixels: a 30-frame animation of 1080 × 1080 takes 35 Mpx.
inline constexpr uint64_t kKVWebPMaxTotalPixels = 64ull * 1024 * 1024;

class KVWebPImage final : public platform::Object {
 public:
  /// `initWithData:scale:`: nil when the data does not demux, has no frame, breaks a limit above
  /// or the scale is not finite and positive. Frames that do not decode are left out.
  [[nodiscard]] static platform::Ref<KVWebPImage> initWithData(const uint8_t* bytes, size_t size, double scale);
  [[nodiscard]] static platform::Ref<KVWebPImage> initWithData(const platform::Data& data, double scale);

  [[nodiscard]] bool isAnimated() const { return isAnimated_; }
  [[nodiscard]] uint64_t loopCount() const { return loopCount_; }
  /// The duration of the last frame, in seconds.
  [[nodiscard]] double frameDuration() const { return frameDuration_; }
  /// The sum of the decoded frames' durations, in seconds: how long one loop lasts.
  [[nodiscard]] double totalDuration() const { return totalDuration_; }
  [[nodiscard]] double scale() const { return scale_; }
  [[nodiscard]] const std::vector<platform::Ref<platform::Image>>& frames() const { return frames_; }
  /// The canvas in points (pixels ÷ scale).
  [[nodiscard]] platform::Size size() const { return size_; }

  [[nodiscard]] std::string className() const override { return "KVWebPImage"; }

 private:
  KVWebPImage() = default;
  bool isAnimated_ = false;
  uint64_t loopCount_ = 0;
  double frameDuration_ = 0;
  double totalDuration_ = 0;
  double scale_ = 1;
  std::vector<platform::Ref<platform::Image>> frames_;
  platform::Size size_;
};

/// `+[UIImage(KVWebP) kv_imageWithWebPData:scale:]`: an animated image of the frames lasting the
/// sum of their durations when the file is animated, else its first frame; nil for nil data or
/// data `KVWebPImage` refuses, and for an animation none of whose frames decoded.
[[nodiscard]] platform::Ref<platform::Image> kv_imageWithWebPData(const platform::Ref<platform::Data>& data, double scale);
