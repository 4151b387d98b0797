// Test doubles behind the product marker tests' registry (perfmarkers_product_test.overlay), and a
// per-test container.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "analytics/analytics_logging.h"
#include "perfmarkers/product/mrk_engine_setup.h"
#include "platform/objects/object.h"
#include "tests/platform/files/scratch_directory.h"

namespace prodtest {

/// An analytics logger that builds each payload at once and keeps (name, metadata, payload).
class RecordingAnalyticsLogger final : public platform::Object, public KVAnalyticsLogging {
 public:
  struct Logged {
    std::string name;
    KVStructuredLogEventMetadata metadata;
    platform::Ref<platform::Dictionary> payload;
  };
  void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                       KVAnalyticsPayloadBlock payloadBlock) override {
    logged.push_back({name, metadata, payloadBlock ? payloadBlock() : nullptr});
  }
  [[nodiscard]] std::string className() const override { return "RecordingAnalyticsLogger"; }
  std::vector<Logged> logged;
};

/// The logger function 127 hands out for every identity.
[[nodiscard]] std::shared_ptr<RecordingAnalyticsLogger> recordingLogger();

extern std::atomic<bool> gCrashResilientListenerOn;
extern std::atomic<bool> gMisuseDetectorOn;
extern std::atomic<int> gAfterResignActiveCalls;
extern std::atomic<halvern::perflogger::MRKBase*> gAfterResignActiveEngine;
/// The listener function 166 installs, following marker 0x00070001.
[[nodiscard]] std::shared_ptr<halvern::perflogger::MRKListener> pluginListener();

platform::Id loggerForIdentity(const platform::Id& identity);
bool crashResilientSwitch();
bool misuseDetectorSwitch();
void afterResignActive(halvern::perflogger::MRKBase* engine);
void fillListenerRecord(halvern::perflogger::MRKListenerRecord& record);

/// Makes a fresh container the process's root, with the standard defaults read afresh from it
/// (removed, and the defaults forgotten, when the test ends).
class TemporaryContainer {
 public:
  TemporaryContainer();
  ~TemporaryContainer();
  TemporaryContainer(const TemporaryContainer&) = delete;
  TemporaryContainer& operator=(const TemporaryContainer&) = delete;

 private:
  platform::testing::ScratchDirectory root_{"perfmarkers_product_test."};
};

}  // namespace prodtest
