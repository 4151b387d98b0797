// See url_asset.h.
#include "platform/media/url_asset.h"

#include "platform/dispatch/queue.h"
#include "platform/media/movie_header.h"

namespace platform {

// Wraps a URL as a movie asset and answers its duration from the file's movie header, computed
// once and cached. The asynchronous load runs that same blocking getter on a global queue, so both
// routes share one result.
Ref<URLAsset> URLAsset::URLAssetWithURL(Ref<platform::URL> url, const Ref<Dictionary>& /*options*/) {
  if (!url) return nullptr;
  return std::make_shared<URLAsset>(std::move(url));
}

void URLAsset::loadValuesAsynchronouslyForKeys(std::vector<std::string> keys, std::function<void()> completion) {
  dispatch::globalQueue()->async([self = std::static_pointer_cast<URLAsset>(shared_from_this()), keys = std::move(keys), completion = std::move(completion)] {
    for (const std::string& key : keys) {
      if (key == kAVAssetDurationKey) (void)self->duration();
    }
    if (completion) completion();
  });
}

CMTime URLAsset::duration() const {
  // Failure is cached too: without a file path or readable header the value stays kCMTimeInvalid,
  // and later calls do not retry.
  std::call_once(durationOnce_, [this] {
    duration_ = kCMTimeInvalid;
    std::optional<std::string> path = filePathOfURL(*url_);
    if (!path) return;
    if (std::optional<MovieDuration> movie = readMovieDurationOfFile(*path)) {
      duration_ = CMTimeMake(static_cast<int64_t>(movie->duration), static_cast<int32_t>(movie->timescale));
    }
  });
  return duration_;
}

}  // namespace platform
