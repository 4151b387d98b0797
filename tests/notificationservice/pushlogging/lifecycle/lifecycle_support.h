// Shared pieces of the push-lifecycle tests: recording loggers (one builds payloads at once, one
// keeps the blocks and builds them later on a thread of its own), canonical JSON for comparing
// payloads with key order free, and the tray switch.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/analytics_logging.h"
#include "platform/dispatch/clock.h"
#include "platform/formats/json.h"
#include "platform/notifications/user_notification_center.h"
#include "session/device_defaults.h"

namespace lifecycle_test {

/// Seconds since 1970 that the virtual wall clock reads in these tests.
inline constexpr double kNow = 1'700'000'100;
/// The push-logging application identifier in the test bundle's Info.plist.
inline constexpr const char* kApplicationID = "567067343352427";

/// The virtual clock the test environment installs (wall clock at kNow when the program starts).
platform::VirtualClock& virtualClock();

struct LoggedEvent {
  std::string name;
  KVStructuredLogEventMetadata metadata;
  platform::Ref<platform::Dictionary> payload;
};

/// Builds each payload when the event is logged, on the logging thread.
class ImmediateLogger final : public platform::Object, public KVAnalyticsLogging {
 public:
  void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                       KVAnalyticsPayloadBlock payloadBlock) override {
    LoggedEvent event{name, metadata, payloadBlock ? payloadBlock() : nullptr};
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<LoggedEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::string className() const override { return "ImmediateLogger"; }

 private:
  std::mutex mutex_;
  std::vector<LoggedEvent> events_;
};

/// Keeps the payload blocks; `buildOnAnotherThread` calls them later on a new thread.
class DeferredLogger final : public platform::Object, public KVAnalyticsLogging {
 public:
  void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                       KVAnalyticsPayloadBlock payloadBlock) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back({name, metadata, std::move(payloadBlock)});
  }
  std::vector<LoggedEvent> buildOnAnotherThread() {
    std::vector<Pending> pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending.swap(pending_);
    }
    std::vector<LoggedEvent> events;
    std::thread builder([&] {
      for (auto& item : pending) events.push_back({item.name, item.metadata, item.block ? item.block() : nullptr});
    });
    builder.join();
    return events;
  }
  [[nodiscard]] std::string className() const override { return "DeferredLogger"; }

 private:
  struct Pending {
    std::string name;
    KVStructuredLogEventMetadata metadata;
    KVAnalyticsPayloadBlock block;
  };
  std::mutex mutex_;
  std::vector<Pending> pending_;
};

/// Sorted-key JSON text of a payload, for comparisons where key order is free. Booleans stay
/// true/false, so a boolean never compares equal to the number 1.
inline std::string canonicalJSON(const platform::Id& object) {
  if (!object) return "null";
  return platform::JSONSerialization::stringWithJSONObject(
      object, platform::JSONSerialization::kWritingSortedKeys | platform::JSONSerialization::kWritingPrettyPrinted |
                  platform::JSONSerialization::kWritingWithoutEscapingSlashes);
}

inline std::string canonicalJSONText(std::string_view json) {
  platform::Ref<platform::Error> error;
  auto object = platform::JSONSerialization::JSONObjectWithData(json, 0, &error);
  EXPECT_TRUE(object) << (error ? error->localizedDescription() : "") << "\n" << json;
  return canonicalJSON(object);
}

/// Turns the push tray lookup on or off (bit 0 of the device experiment value).
inline void setPushTrayLogging(bool on) {
  auto deviceDefaults = QMDeviceDefaults::sharedDeviceDefaults();
  ASSERT_TRUE(deviceDefaults);
  deviceDefaults->setObject(platform::num(on ? 3 : 2), "extension_mc_proxy.QMMCBridge:73807.0.device_id_key");
}

/// Waits until every tray lookup made so far has called its completion.
inline void waitForTrayLookups() {
  platform::UserNotificationCenter::currentNotificationCenter().callbackQueue()->sync([] {});
}

/// The event of that name, or a failure.
inline LoggedEvent eventNamed(const std::vector<LoggedEvent>& events, const std::string& name) {
  for (const auto& event : events) {
    if (event.name == name) return event;
  }
  ADD_FAILURE() << "no event " << name;
  return {};
}

}  // namespace lifecycle_test
