// libFuzzer target of the live-activity payload decoder (built and run by
// scripts/fuzz.sh live-activity, not by the tests): the host app's activity document reaches the
// widget from outside, and a corrupt or hostile one must be rejected with an error, never crash.
// An activity that decodes must re-encode to text that decodes to an equal activity and
// re-encodes to the same text; its tap URL, when there is one, must be a URL.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "liveactivity/tap_url.h"
#include "liveactivity/upload_status_attributes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::Ref<platform::Error> error;
  platform::Ref<UploadStatusActivity> activity = platform::JSONDecoder::decode<UploadStatusActivity>(bytes, &error);
  if (!activity) {
    if (!error) std::abort();  // a rejection always says why
    return 0;
  }
  std::optional<std::string> written = platform::JSONEncoder::encode(*activity);
  if (!written) std::abort();
  platform::Ref<UploadStatusActivity> again = platform::JSONDecoder::decode<UploadStatusActivity>(*written);
  if (!again || !(again->contentState == activity->contentState) ||
      !(again->attributes.gradientStyle == activity->attributes.gradientStyle)) {
    std::abort();
  }
  if (platform::JSONEncoder::encode(*again) != written) std::abort();
  if (platform::Ref<platform::URL> url = uploadStatusTapURL(activity->attributes, activity->contentState)) {
    if (!platform::URL::withString(url->absoluteString())) std::abort();
  }
  return 0;
}
