// An event logger for access-library tests: keeps every V2 and privacy event it is handed. The
// library calls it on its queue while its callers may log on theirs, so each event is added under
// `lock`; tests read the fields after the operation's completion has run on the main queue, or
// through `records()` and `numbers()`, which copy under the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/objects/object.h"
#include "session/accesslibrary/access_logger.h"

namespace accesslibrary_test {

struct Event {
  int64_t event, appSource, credentialSource, deviceItemType, kind;
  std::string version;
  platform::Ref<platform::Dictionary> debug;
  bool operator==(const std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>& record) const {
    return std::tie(event, appSource, credentialSource, deviceItemType, kind) == record;
  }
};
using Record = std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>;

struct Privacy {
  int64_t appSource, credentialSource, uid;
  std::string callerName, version;
};

class RecordingEventLogger final : public FXAccessLibraryEventLogger {
 public:
  void logEventV2(int64_t event, int64_t appSource, int64_t credentialSource, int64_t deviceItemType, int64_t kind,
                  const std::shared_ptr<FXAccessLibraryLogData>&, const std::string& version,
                  const platform::Ref<platform::Dictionary>& debug) override {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back({event, appSource, credentialSource, deviceItemType, kind, version, debug});
  }
  void logPrivacyEvent(int64_t appSource, int64_t credentialSource, int64_t uid, const std::string& callerName,
                       const std::string& version) override {
    std::lock_guard<std::mutex> guard(lock);
    privacy.push_back({appSource, credentialSource, uid, callerName, version});
  }
  std::vector<Record> records() const {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Record> out;
    for (const auto& e : events) out.emplace_back(e.event, e.appSource, e.credentialSource, e.deviceItemType, e.kind);
    return out;
  }
  /// The event numbers alone, in order.
  std::vector<int64_t> numbers() const {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<int64_t> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
  }
  mutable std::mutex lock;
  std::vector<Event> events;
  std::vector<Privacy> privacy;
};

}  // namespace accesslibrary_test

