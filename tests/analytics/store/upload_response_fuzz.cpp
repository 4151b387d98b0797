// libFuzzer target: the upload-response handling and the sampling configuration it keeps, over
// hostile answers. The bytes are the server's JSON answer; it is handled as a successful upload's
// answer on the analytics queue (uploads paused, so no cycle follows), then the configuration it
// named is read back as the flexible sampling provider reads it. Nothing may crash, and no file
// may appear outside the analytics directory whatever "config_owner_id" says.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "analytics/debuglog/debug_log.h"
#include "analytics/flexible_sampling.h"
#include "analytics/store/unified_event_store.h"
#include "analytics/store/upload_cycle.h"
#include "platform/app/container.h"
#include "platform/app/container_folders.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"

namespace {

const std::string& directory() {
  static const std::string path = [] {
    platform::Container::setRootPath(platform::fs::temporaryDirectory() + "upload-response-fuzz-" + std::to_string(::getpid()));
    return KVAnalyticsDirectoryPath();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)directory();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::Id response = platform::JSONSerialization::JSONObjectWithData(text);
  KVAnalyticsSharedQueue()->sync([&] {
    KVAnalyticsUploadTrigger().uploadsPaused = true;
    KVAnalyticsHandleUploadResponse(response);
  });
  auto dictionary = platform::cast<platform::Dictionary>(response);
  auto owner = dictionary ? platform::cast<platform::String>(dictionary->objectForKey("config_owner_id")) : nullptr;
  if (owner) {
    const std::string path = KVAnalyticsSamplingStorePathForUser(owner->utf8());
    if (!path.empty() && platform::fs::deletingLastPathComponent(path) != directory()) std::abort();
    const KVAnalyticsSerializedIdentities identities{"app", "device", owner->utf8() + "^^^^"};
    (void)KVFlexibleSamplingRateForEvent("event", "sub", identities);
    (void)KVFlexibleSamplingConfigForIdentities(identities);
  }
  // Nothing but the analytics directory's own files may appear beside it.
  const auto parent = platform::fs::contentsOfDirectory(platform::fs::deletingLastPathComponent(directory()));
  if (parent && parent->size() != 1) std::abort();
  return 0;
}
