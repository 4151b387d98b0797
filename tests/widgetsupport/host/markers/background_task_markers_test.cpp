// A background task begun through the scheduler on the extension's background-task functions is
// one instance of the background-task marker: started with its name and identifier, annotated
// "expired" when the platform takes the time back, ended with action 467 when the task ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "perfmarkers/mrk_test_support.h"
#include "platform/dispatch/expiring_activity.h"
#include "tests/widgetsupport/host/marker_steps.h"
#include "widgetsupport/host/background_task_markers.h"
#include "widgetsupport/host/extension_background_state.h"

namespace {

using host_test::backgroundTaskMarkerSteps;
using widgetsupport::kQMBackgroundTaskMarkerId;

TEST(BackgroundTaskMarkers, ThroughTheExtensionsBackgroundTasks) {
  mrktest::RecordingEngine engine;
  engine.install();
  auto& scheduler = widgetsupport::QMBackgroundTaskScheduler::sharedInstance();

  const uint64_t normal = scheduler.beginQMBackgroundTaskWithName("upload", [] {});
  ASSERT_NE(normal, 0u);
  scheduler.endQMBackgroundTask(normal);
  const std::string n = std::to_string(normal);
  EXPECT_EQ(backgroundTaskMarkerSteps(*engine.recorder),
            (std::vector<std::string>{n + " start", n + " name=upload", n + " taskIdentifier=" + n, n + " end 467"}));

  // An expiring task whose handler ends it, as the extension's callers do (the lifetime task).
  engine.recorder->clear();
  std::promise<void> handled;
  std::atomic<uint64_t> expiring{0};
  expiring = scheduler.beginQMBackgroundTaskWithName("", [&] {
    scheduler.endQMBackgroundTask(expiring);
    handled.set_value();
  });
  ASSERT_NE(expiring.load(), 0u);
  platform::expireActivities();
  ASSERT_EQ(handled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string e = std::to_string(expiring.load());
  const auto seen = backgroundTaskMarkerSteps(*engine.recorder);
  EXPECT_EQ(seen, (std::vector<std::string>{e + " start", e + " name=(unknown)", e + " taskIdentifier=" + e,
                                            e + " expired=1", e + " end 467"}));
  EXPECT_FALSE(engine.isMarkerActive(kQMBackgroundTaskMarkerId, static_cast<int32_t>(expiring.load())));
  halvern::perflogger::mrkInstallSharedLogger(nullptr);
}

}  // namespace
