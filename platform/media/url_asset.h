// Movie assets (`AVURLAsset`) as the share extension uses them: an asset over a file URL whose
// "duration" is loaded asynchronously from the file's movie header (movie_header.h). Only the
// "duration" key is known; loading other keys completes without loading anything.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/media_time.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

namespace platform {

inline constexpr const char* kAVAssetDurationKey = "duration";

class URLAsset final : public Object {
 public:
  /// `URLAssetWithURL:options:`; `options` are accepted and not used.
  [[nodiscard]] static Ref<URLAsset> URLAssetWithURL(Ref<platform::URL> url, const Ref<Dictionary>& options = nullptr);

  [[nodiscard]] const Ref<platform::URL>& url() const { return url_; }

  /// `loadValuesAsynchronouslyForKeys:completionHandler:`: loads the keys off the caller's thread
  /// and calls `completion` once, on a global queue.
  void loadValuesAsynchronouslyForKeys(std::vector<std::string> keys, std::function<void()> completion);

  /// The movie's duration: invalid (kCMTimeInvalid) when the URL is no file URL, the file is
  /// not a regular file or has no readable movie header. Loads it on first use when
  /// not loaded yet, as the platform does for a synchronous read.
  [[nodiscard]] CMTime duration() const;

  [[nodiscard]] std::string className() const override { return "URLAsset"; }

  explicit URLAsset(Ref<platform::URL> url) : url_(std::move(url)) {}

 private:
  Ref<platform::URL> url_;
  mutable std::once_flag durationOnce_;
  mutable CMTime duration_;
};

}  // namespace platform
