#include "tests/perfmarkers/product/product_test_plugins.h"

#include "perfmarkers/mrk_recording_listener.h"
#include "platform/app/container.h"
#include "platform/app/user_defaults.h"

namespace prodtest {

std::atomic<bool> gCrashResilientListenerOn{true};
std::atomic<bool> gMisuseDetectorOn{false};
std::atomic<int> gAfterResignActiveCalls{0};
std::atomic<halvern::perflogger::MRKBase*> gAfterResignActiveEngine{nullptr};

std::shared_ptr<RecordingAnalyticsLogger> recordingLogger() {
  // The heap-held pointer is never deleted, so the logger outlives static destruction and late
  // callers at exit still get a live object.
  static const auto* logger =
      new std::shared_ptr<RecordingAnalyticsLogger>(std::make_shared<RecordingAnalyticsLogger>());
  return *logger;
}

std::shared_ptr<halvern::perflogger::MRKListener> pluginListener() {
  static const auto* listener = new std::shared_ptr<halvern::perflogger::MRKListener>(
      std::make_shared<halvern::perflogger::MRKRecordingListener>());
  return *listener;
}

platform::Id loggerForIdentity(const platform::Id&) { return recordingLogger(); }
bool crashResilientSwitch() { return gCrashResilientListenerOn; }
bool misuseDetectorSwitch() { return gMisuseDetectorOn; }
void afterResignActive(halvern::perflogger::MRKBase* engine) {
  // Stored before the count rises, so a thread that sees the new count also sees this engine or a
  // later one.
  gAfterResignActiveEngine = engine;
  ++gAfterResignActiveCalls;
}
void fillListenerRecord(halvern::perflogger::MRKListenerRecord& record) {
  record.listener = pluginListener();
  record.markerIds = {0x00070001};
}

TemporaryContainer::TemporaryContainer() {
  // The root must change before the reset, or the defaults could be read from the previous
  // container.
  platform::Container::setRootPath(root_.path());
  platform::UserDefaults::resetForTesting();  // the standard defaults of the new root, read afresh
}

TemporaryContainer::~TemporaryContainer() {
  // Runs while the scratch directory still exists, since root_ is destroyed only after this body.
  platform::UserDefaults::resetForTesting();
}

}  // namespace prodtest
