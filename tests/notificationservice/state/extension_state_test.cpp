// Extension state annotations, the memory-pressure watcher and the terminate handler.
#include "notificationservice/extension_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "analytics/reliability_store.h"
#include "crashreporting/crash_annotations.h"
#include "notificationservice/state/state_test_plugins.h"
#include "platform/dispatch/source.h"

namespace {

using ::testing::ElementsAre;

class ExtensionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVExtensionExceptionHandlerInstall();
    KVCrashAnnotationStore::shared().reset();
    state_test::clearEvents();
  }
};

TEST(ExtensionStateNames, NumbersOneToSevenAndNothingElse) {
  const char* expected[] = {"created",       "notification_received", "ended",    "expired",
                            "expired_ended", "deallocated",           "duplicate"};
  for (int32_t state = 1; state <= 7; ++state) {
    EXPECT_STREQ(KVExtensionStateName(state), expected[state - 1]) << state;
  }
  EXPECT_EQ(KVExtensionStateName(0), nullptr);
  EXPECT_EQ(KVExtensionStateName(8), nullptr);
}

TEST(ExtensionStateNames, MemoryPressureLevels) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "unknown:0"}, {1, "normal"},   {2, "warning"},  {3, "warning"},
      {4, "critical"},  {6, "critical"}, {7, "critical"}, {0x18, "unknown:18"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(KVMemoryPressureLevelName(level), name) << level;
}

TEST_F(ExtensionStateTest, AnnotationValuesAreNormalisedToTextOrRemoval) {
  setCrashAnnotationForKey("text", platform::str("abc"));
  setCrashAnnotationForKey("one", platform::num(1));
  setCrashAnnotationForKey("flag", platform::boolean(true));
  setCrashAnnotationForKey("null", platform::Null::null());
  setCrashAnnotationForKey("nil", nullptr);
  setCrashAnnotationForKey("array", std::make_shared<platform::Array>());  // dropped: no call at all

  EXPECT_THAT(state_test::eventsWithPrefix("annotation"),
              ElementsAre("annotation text=abc mode=1", "annotation one=1 mode=1", "annotation flag=1 mode=1",
                          "annotation null=(nil) mode=1", "annotation nil=(nil) mode=1"));
  EXPECT_EQ(KVCrashAnnotationStore::shared().annotation("one"), "1");

  setCrashAnnotationForKey("one", platform::Null::null());
  EXPECT_EQ(KVCrashAnnotationStore::shared().annotation("one"), std::nullopt);
}

TEST_F(ExtensionStateTest, StateReportGoesToAnnotationsListenersAndNumberListener) {
  reportExtensionState(KVExtensionState::duplicate);

  EXPECT_THAT(state_test::events(),
              ElementsAre("annotation extn_state=duplicate mode=1", "state listener 1 extn_state",
                          "state listener 2 extn_state", "state number 7"));
  EXPECT_EQ(KVCrashAnnotationStore::shared().annotation("extn_state"), "duplicate");
}

TEST_F(ExtensionStateTest, AnnotateReturnsTheLastListenersResult) {
  platform::Id result = annotateExtensionState("extn_total_active", platform::num(2));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->description(), "listener-2");
  EXPECT_EQ(KVCrashAnnotationStore::shared().annotation("extn_total_active"), "2");
}

TEST_F(ExtensionStateTest, ApplicationStateGoesToItsListenerAndTheCrashHandlerMetadata) {
  annotateApplicationState("background");

  EXPECT_THAT(state_test::eventsWithPrefix("application state"),
              ElementsAre("application state application_state=background"));
  EXPECT_EQ(KVCrashAnnotationStore::shared().metadata("application_state"), "background");
}

// The crash annotations of one run in the order they are written, as the service writes them.
TEST_F(ExtensionStateTest, AnnotationsOfARunInOrder) {
  reportExtensionState(KVExtensionState::created);
  reportExtensionState(KVExtensionState::notification_received);
  annotateExtensionState("extn_total_starts", platform::num(1));
  annotateExtensionState("extn_total_active", platform::num(1));
  reportExtensionState(KVExtensionState::ended);

  EXPECT_THAT(state_test::eventsWithPrefix("annotation"),
              ElementsAre("annotation extn_state=created mode=1", "annotation extn_state=notification_received mode=1",
                          "annotation extn_total_starts=1 mode=1", "annotation extn_total_active=1 mode=1",
                          "annotation extn_state=ended mode=1"));
}

// Installing annotates the memory pressure before any level has been seen, and only once per
// process. Checked in a fresh process, since installing is once per process.
TEST(ExtensionStateInstallDeathTest, FirstMemoryPressureAnnotationIsUnknownZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KVExtensionExceptionHandlerInstall();
        installExtensionCrashReporting();
        installExtensionCrashReporting();
        for (const auto& line : state_test::eventsWithPrefix("annotation memory_pressure")) {
          std::fprintf(stderr, "%s\n", line.c_str());
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^annotation memory_pressure=unknown:0 mode=1\n$");
}

TEST_F(ExtensionStateTest, MemoryPressureAnnotatesEachNewLevelOnce) {
  installExtensionCrashReporting();
  state_test::clearEvents();  // the first install annotates the starting level
  auto queue = KVExtensionMemoryPressureQueue();
  ASSERT_TRUE(queue);
  auto post = [&](uint64_t level) {
    platform::dispatch::postMemoryPressure(level);
    queue->sync([] {});  // the handler was submitted by the post; this returns after it ran
  };

  post(4);
  post(4);  // same level: no news
  post(2);
  post(6);  // warning and critical together
  post(1);

  EXPECT_THAT(state_test::eventsWithPrefix("annotation memory_pressure"),
              ElementsAre("annotation memory_pressure=critical mode=1", "annotation memory_pressure=warning mode=1",
                          "annotation memory_pressure=critical mode=1", "annotation memory_pressure=normal mode=1"));
  EXPECT_EQ(KVCrashAnnotationStore::shared().annotation("memory_pressure"), "normal");
}

// --- Terminate handler ------------------------------------------------------------------------
// Each case dies in a child process. The handler that was installed before ours prints what the
// crash annotations and the reliability writer hold, so the parent can check that ours recorded
// first and then handed over.

[[noreturn]] void printRecordAndAbort() {
  std::fputs(KVCrashAnnotationStore::shared().dump().c_str(), stderr);
  auto snapshot = sharedReliabilityKeyValueStoreWriter()->snapshot();
  std::fprintf(stderr, "reliability exit_exception_type = %s\n",
               platform::describe(snapshot->objectForKey("exit_exception_type")).c_str());
  std::abort();
}

[[noreturn]] void throwUncaught(const std::function<void()>& raise) {
  // Leaving a noexcept function with an exception calls std::terminate with it active.
  [&]() noexcept { raise(); }();
  std::abort();
}

void dieWith(const std::function<void()>& raise) {
  KVExtensionExceptionHandlerInstall();
  std::set_terminate(printRecordAndAbort);
  installExtensionCrashReporting();
  throwUncaught(raise);
}

class TerminateHandlerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TerminateHandlerDeathTest, StandardExceptionIsRecordedThenHandedOver) {
  EXPECT_EXIT(dieWith([] { throw std::runtime_error("disk on fire"); }), ::testing::KilledBySignal(SIGABRT),
              "annotation exit_exception_queue_name = [^\n]*\n"
              "annotation exit_exception_reason = disk on fire\n"
              "annotation exit_exception_thread_name = \n"
              "annotation exit_exception_type = cpp\n"
              ".*reliability exit_exception_type = cpp");
}

TEST_F(TerminateHandlerDeathTest, PlatformExceptionWithoutNameOrReasonReportsNone) {
  EXPECT_EXIT(dieWith([] { throw platform::Exception("", ""); }), ::testing::KilledBySignal(SIGABRT),
              "annotation exit_exception_callstack_addresses_csv = \n"
              "annotation exit_exception_name = none\n"
              "annotation exit_exception_queue_name = [^\n]*\n"
              "annotation exit_exception_reason = none\n"
              "annotation exit_exception_thread_name = \n"
              "annotation exit_exception_type = objc\n");
}

TEST_F(TerminateHandlerDeathTest, PlatformExceptionNameAndReason) {
  EXPECT_EXIT(dieWith([] { throw platform::Exception(platform::kRangeException, "index 3 beyond bounds"); }),
              ::testing::KilledBySignal(SIGABRT),
              "annotation exit_exception_name = NSRangeException\n.*"
              "annotation exit_exception_reason = index 3 beyond bounds\n");
}

TEST_F(TerminateHandlerDeathTest, AnythingElseIsUnknown) {
  EXPECT_EXIT(dieWith([] { throw 42; }), ::testing::KilledBySignal(SIGABRT),
              "annotation exit_exception_reason = unknown\n.*annotation exit_exception_type = cpp\n");
}

// Mended: with nothing in flight the handler must not rethrow (that would terminate again inside
// the handler). It records that there was no exception and still hands over.
TEST_F(TerminateHandlerDeathTest, NoActiveExceptionIsRecordedWithoutRecursion) {
  EXPECT_EXIT(
      {
        KVExtensionExceptionHandlerInstall();
        std::set_terminate(printRecordAndAbort);
        installExtensionCrashReporting();
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT),
      "annotation exit_exception_reason = no active exception\n.*"
      "annotation exit_exception_type = none\n");
}

TEST_F(TerminateHandlerDeathTest, WithoutAPreviousHandlerTheProcessAborts) {
  EXPECT_EXIT(
      {
        std::set_terminate(nullptr);  // the library puts its default back; ours still ends in abort
        installExtensionCrashReporting();
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
