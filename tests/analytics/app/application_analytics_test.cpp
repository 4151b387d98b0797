#include "analytics/app/application_analytics.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <thread>

#include "analytics/analytics_test_plugins.h"
#include "analytics/app/analytics_app_test_plugins.h"
#include "analytics/core_settings.h"
#include "analytics/corelogger/analytics_queue.h"
#include "analytics/corelogger/core_logger.h"
#include "analytics/store/unified_event_store.h"
#include "apimodels/user/qm_user.h"
#include "platform/app/container.h"
#include "platform/dispatch/application.h"
#include "platform/files/file_system.h"
#include "session/scoped_objects.h"
#include "tests/platform/files/scratch_directory.h"

using platform::Ref;

namespace {

// A fresh container for each test; the process-wide settings record a test changes is put back
// after it, so the tests hold in one process too.
class ApplicationAnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("analytics_app_test.");
    root_ = scratch_->path();
    ASSERT_FALSE(root_.empty());
    platform::Container::setRootPath(root_);
    analytics_test::reset();
    settings_ = *KVAnalyticsCoreSettings();
  }
  // The core logger's first flush hops from the analytics queue to the event scheduler: let it
  // finish within its test, so it cannot reach the next test's container.
  void TearDown() override {
    KVAnalyticsResumeAnalyticsQueue();
    KVAnalyticsSharedQueue()->sync([] {});
    KVAnalyticsEventSchedulerQueue()->sync([] {});
    KVAnalyticsSetCoreSettings(settings_);
    scratch_.reset();
  }
  std::optional<platform::testing::ScratchDirectory> scratch_;
  std::string root_;
  KVAnalyticsExperimentValues settings_;
};

// Records what reaches it, in order: "batched:<name>", "immediate:<name>", or the operation.
class RecordingLogger final : public QMAnalyticsEventLoggingProtocol {
 public:
  void logEvent(const Ref<QMAnalyticsEvent>& event) override { calls.push_back("batched:" + event->name()); }
  void logEventImmediately(const Ref<QMAnalyticsEvent>& event) override {
    calls.push_back("immediate:" + event->name());
  }
  void logTimeSpentForModule(const std::string& module) override { calls.push_back("time_spent:" + module); }
  void handleApplicationDidBecomeActive() override { calls.push_back("did_become_active"); }
  void handleApplicationWillResignActive() override { calls.push_back("will_resign_active"); }
  void uploadEvents() override { calls.push_back("upload"); }
  void addEventObserver(const platform::Id&) override { calls.push_back("observer"); }
  std::vector<std::string> calls;
};

class Listener final : public QMApplicationWillEnterForegroundCriticalEventsListener {
 public:
  Listener(std::string name, std::vector<std::string>* heard) : name_(std::move(name)), heard_(heard) {}
  void applicationWillEnterForegroundListener() override { heard_->push_back(name_); }
  [[nodiscard]] std::string listenerClassName() const override { return name_; }

 private:
  std::string name_;
  std::vector<std::string>* heard_;
};

KVAnalyticsUserIdentity identityWithAppUID(const std::string& appUID) {
  KVAnalyticsUserIdentity identity;
  identity.appUID = appUID;
  return identity;
}

TEST_F(ApplicationAnalyticsTest, EqualIdentitiesShareOneObjectWhoseDispatcherHoldsOneAdapter) {
  auto first = QMApplicationAnalyticsForIdentity(identityWithAppUID("42"));
  auto second = QMApplicationAnalyticsForIdentity(identityWithAppUID("42"));
  auto other = QMApplicationAnalyticsForIdentity(identityWithAppUID("43"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  EXPECT_EQ(first->userID(), "42");
  EXPECT_EQ(first->analyticsDispatcher()->batchedLogger(), first->analyticsDispatcher()->noLatencyLogger());
  EXPECT_EQ(first->analyticsDispatcher()->batchedLogger()->userId(), "42");

  // An identity without an app uid is the object of appUID "0"; the identity object factory of
  // the registry reaches the same map.
  EXPECT_EQ(QMApplicationAnalyticsForIdentity(KVAnalyticsUserIdentity{})->userID(), "0");
  auto object = std::make_shared<KVAnalyticsUserIdentityObject>(identityWithAppUID("42"));
  EXPECT_EQ(QMApplicationAnalyticsForIdentityObject(object), first);

  // Making one installed the sampling policy's defaults: frequency 1, no frequency table.
  auto delegate = KVFlexibleSamplingPolicy::samplingConfigurationDelegate();
  ASSERT_NE(delegate, nullptr);
  EXPECT_EQ(delegate->defaultSamplingFreq(), std::optional<uint64_t>(1));
  EXPECT_EQ(delegate->defaultFreqConfig(), nullptr);
}

TEST_F(ApplicationAnalyticsTest, DeferredLoggerReplaysBatchedThenImmediateAndDropsTheRest) {
  QMAnalyticsDeferredLogger deferred;
  deferred.logEvent(QMAnalyticsEventMake("one"));
  deferred.logEventImmediately(QMAnalyticsEventMake("hipri"));
  deferred.logEvent(QMAnalyticsEventMake("two"));
  deferred.uploadEvents();
  deferred.logTimeSpentForModule("feed");
  deferred.logEvent(QMAnalyticsEventMake("three"));

  auto logger = std::make_shared<RecordingLogger>();
  QMAnalyticsDeferredLoggerAttach(deferred, logger);
  EXPECT_EQ(logger->calls,
            (std::vector<std::string>{"batched:one", "batched:two", "batched:three", "immediate:hipri"}));

  // Attached: straight through; a second attach changes nothing.
  auto second = std::make_shared<RecordingLogger>();
  QMAnalyticsDeferredLoggerAttach(deferred, second);
  deferred.logEvent(QMAnalyticsEventMake("four"));
  deferred.uploadEvents();
  EXPECT_TRUE(second->calls.empty());
  EXPECT_EQ(logger->calls.back(), "upload");
  EXPECT_EQ(logger->calls[logger->calls.size() - 2], "batched:four");
}

TEST_F(ApplicationAnalyticsTest, ModuleLogBlockLogsBatchedEventsOfTheAnalyticsModule) {
  struct Capturing final : QMAnalyticsLoggerBatched {
    void logEvent(const Ref<QMAnalyticsEvent>& event) override { events.push_back(event); }
    void logEventImmediately(const Ref<QMAnalyticsEvent>& event) override { events.push_back(nullptr); (void)event; }
    std::vector<Ref<QMAnalyticsEvent>> events;
  };
  auto logger = std::make_shared<Capturing>();
  auto block = QMAnalyticsModuleLogBlock(logger);
  block("", platform::dict({{"a", 1}}));  // an empty name or no payload: nothing
  block("phoneid_update", nullptr);
  block("phoneid_update", platform::dict({{"old_id", "x"}, {"ratio", std::numeric_limits<double>::infinity()}}));
  ASSERT_EQ(logger->events.size(), 1u);
  const auto& event = logger->events.front();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name(), "phoneid_update");
  EXPECT_EQ(event->module(), "qmanalytics");
  EXPECT_TRUE(platform::isEqual(event->objectForKey("old_id"), platform::str("x")));
  EXPECT_TRUE(platform::isEqual(event->objectForKey("ratio"), platform::num(0)));  // sanitised like any entry
  logger.reset();
  block("late", platform::dict({}));  // the logger is gone: nothing, no crash
}

TEST_F(ApplicationAnalyticsTest, StructuredLoggerRoutesOnlyLatencyZeroToTheImmediatePath) {
  struct Case {
    double latency;
    const char* expected;
  };
  for (const Case& c : {Case{0.0, "immediate:e"}, Case{300.0, "batched:e"}, Case{-1.0, "batched:e"},
                        Case{0.5, "batched:e"}}) {
    auto logger = std::make_shared<RecordingLogger>();
    QMAnalyticsStructuredLogger structured(logger);
    KVStructuredLogEventMetadata metadata;
    metadata.requestedLatency = c.latency;
    structured.logUntypedEvent("e", metadata, nullptr);
    EXPECT_EQ(logger->calls, std::vector<std::string>{c.expected}) << "latency " << c.latency;
  }

  // The block runs once; its entries, the module and the tag make the event.
  int calls = 0;
  KVStructuredLogEventMetadata metadata;
  metadata.module = "feed";
  metadata.eventTag = 4;
  auto event = QMAnalyticsEventFromStructuredCall("e", metadata, [&] {
    ++calls;
    return platform::dict({{"k", "v"}});
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(event->module(), "feed");
  EXPECT_EQ(event->tags(), 4);
  EXPECT_TRUE(platform::cast<platform::String>(event->objectForKey("k")));
}

TEST_F(ApplicationAnalyticsTest, CriticalListenersAreRegisteredWithTheCriticalAnnouncerOnlyAndHearFirst) {
  QMApplicationWillEnterForegroundCriticalEventsHelper helper("QMFirst,QMSecond");
  EXPECT_EQ(helper.criticalPathsToInclude(), (std::vector<std::string>{"QMFirst", "QMSecond"}));
  EXPECT_TRUE(QMApplicationWillEnterForegroundCriticalEventsHelper("").criticalPathsToInclude().empty());

  std::vector<std::string> heard;
  auto ordinary = std::make_shared<Listener>("QMOrdinary", &heard);
  auto critical = std::make_shared<Listener>("QMSecond", &heard);
  helper.addWillEnterForegroundListener(ordinary);
  helper.addWillEnterForegroundListener(critical);
  helper.addWillEnterForegroundListener(critical);
  using Helper = QMApplicationWillEnterForegroundCriticalEventsHelper;
  EXPECT_EQ(Helper::criticalAnnouncer().hasListeners(), true);
  helper.announceWillEnterForeground();
  EXPECT_EQ(heard, (std::vector<std::string>{"QMSecond", "QMOrdinary"}));

  // Removing the critical listener leaves the ordinary announcer untouched.
  helper.removeWillEnterForegroundListener(critical);
  EXPECT_FALSE(Helper::criticalAnnouncer().hasListeners());
  heard.clear();
  helper.announceWillEnterForeground();
  EXPECT_EQ(heard, std::vector<std::string>{"QMOrdinary"});
}

TEST_F(ApplicationAnalyticsTest, UploadTimerStopsOnResignAndIsRestartedOnceOnReturn) {
  // Only the layer's own timer is looked at: the core logger stays out of the resign.
  KVAnalyticsExperimentValues values = *KVAnalyticsCoreSettings();
  values.disableAppLifecycleCallbacksAtUserSessionScope = true;
  KVAnalyticsSetCoreSettings(values);
  auto analytics = QMApplicationAnalyticsForIdentity(identityWithAppUID("7"));
  auto first = analytics->uploadTimer();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->isSuspended());

  // A second return to the foreground keeps the running timer.
  analytics->applicationWillEnterForegroundListener();
  EXPECT_EQ(analytics->uploadTimer(), first);

  // Through the platform's notifications: resign stops it, the return makes a new one, and a
  // second return keeps that one.
  auto& center = platform::NotificationCenter::defaultCenter();
  center.post(platform::UIApplicationWillResignActiveNotification);
  EXPECT_EQ(analytics->uploadTimer(), nullptr);
  EXPECT_TRUE(first->isSuspended());
  center.post(platform::UIApplicationWillEnterForegroundNotification);
  auto second = analytics->uploadTimer();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  center.post(platform::UIApplicationWillEnterForegroundNotification);
  EXPECT_EQ(analytics->uploadTimer(), second);
}

TEST_F(ApplicationAnalyticsTest, CellarOrHoltanFlagPostsOneCaptureNotificationPerEvent) {
  // The core logger past its start-up hold, as a host has it.
  (void)KVAnalyticsCoreLogger::sharedAnalyticsCoreLogger();
  KVAnalyticsResumeAnalyticsQueue();
  // The flags stay set on every object of the process once posted: each run takes an identity
  // whose object is new.
  static int runs = 0;
  auto analytics = QMApplicationAnalyticsForIdentity(identityWithAppUID("9-" + std::to_string(++runs)));
  auto& center = platform::NotificationCenter::defaultCenter();
  std::vector<Ref<platform::Dictionary>> captured;
  auto token = center.addObserver(kQMAnalyticsCaptureNotificationName, nullptr, nullptr,
                                  [&](const platform::Notification& note) { captured.push_back(note.userInfo); });

  analytics->logEvent(QMAnalyticsEventMake("before"));
  EXPECT_TRUE(captured.empty());

  center.post(kQMAnalyticsHoltanDidBecomeActiveNotificationName);
  EXPECT_TRUE(analytics->isHoltanEnabled());
  EXPECT_FALSE(analytics->isCellarEnabled());
  auto event = QMAnalyticsEventMake("tapped", std::string("feed"));
  event->setString(platform::str("x"), "k");
  // From a thread without a name.
  std::thread([&] { analytics->logEventImmediately(event); }).join();
  ASSERT_EQ(captured.size(), 1u);
  const auto& info = captured[0];
  EXPECT_EQ(info->count(), 4u);
  EXPECT_EQ(platform::cast<platform::String>(info->objectForKey("event_name"))->utf8(), "tapped");
  EXPECT_EQ(platform::cast<platform::String>(info->objectForKey("container_module"))->utf8(), "feed");
  EXPECT_EQ(platform::cast<platform::String>(info->objectForKey("thread_name"))->utf8(), "");
  auto extras = platform::cast<platform::Dictionary>(info->objectForKey("extras"));
  ASSERT_TRUE(extras);
  EXPECT_TRUE(extras->objectForKey("k"));
  center.removeObserver(token);
}

TEST_F(ApplicationAnalyticsTest, StartupBufferingLogsOnceFromTheAnalyticsQueue) {
  KVAnalyticsExperimentValues values = *KVAnalyticsCoreSettings();
  values.bufferEventsDuringStartup = true;
  KVAnalyticsSetCoreSettings(values);
  std::mutex mutex;
  std::vector<std::string> notes;
  QMAnalyticsSetStartupTraceObserver([&](const std::string& note, const std::string& name) {
    std::lock_guard lock(mutex);
    notes.push_back(note + ":" + name);
  });

  // The core logger holds its queue at start-up (an earlier test of this process may have ended
  // that hold: it starts again).
  (void)KVAnalyticsCoreLogger::sharedAnalyticsCoreLogger();
  KVAnalyticsRestartStartupHoldForTesting();
  ASSERT_FALSE(KVAnalyticsStartupCompleted());
  ASSERT_TRUE(KVAnalyticsAnalyticsQueueSuspended());
  auto adapter = QMAnalyticsUsingKVAnalyticsCoreLogger::make(identityWithAppUID("5"));
  adapter->logEvent(QMAnalyticsEventMake("early"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(notes, std::vector<std::string>{"Captured Startup event:early"});
  }

  KVAnalyticsResumeAnalyticsQueue();
  KVAnalyticsSharedQueue()->sync([] {});
  KVAnalyticsSharedQueue()->sync([] {});
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(notes, (std::vector<std::string>{"Captured Startup event:early", "Queued Startup event:early"}));
  }
  // Start-up has ended: the next event takes the direct path.
  adapter->logEvent(QMAnalyticsEventMake("late"));
  KVAnalyticsSharedQueue()->sync([] {});
  std::lock_guard lock(mutex);
  EXPECT_EQ(notes.size(), 2u);
  QMAnalyticsSetStartupTraceObserver(nullptr);
}

TEST_F(ApplicationAnalyticsTest, LifecycleCallbacksCanBeDisabledBySettings) {
  EXPECT_TRUE(QMAnalyticsUsingKVAnalyticsCoreLogger::make(identityWithAppUID("1"))->hasLifecycleManager());
  KVAnalyticsExperimentValues values = *KVAnalyticsCoreSettings();
  values.disableAppLifecycleCallbacksAtUserSessionScope = true;
  KVAnalyticsSetCoreSettings(values);
  EXPECT_FALSE(QMAnalyticsUsingKVAnalyticsCoreLogger::make(identityWithAppUID("1"))->hasLifecycleManager());
}

TEST_F(ApplicationAnalyticsTest, ProcessingQueueCountsUnfinishedBlocks) {
  auto queue = std::make_shared<QMAnalyticsProcessingQueue>(platform::dispatch::Queue::createSerial("test.processing"));
  queue->underlyingQueue()->suspend();
  QMAnalyticsProcessingQueueEnqueue(queue, [] {});
  QMAnalyticsProcessingQueueEnqueue(queue, [] {});
  QMAnalyticsProcessingQueueEnqueue(nullptr, [] {});
  EXPECT_EQ(queue->taskCount(), 2);
  queue->underlyingQueue()->resume();
  queue->underlyingQueue()->sync([] {});
  EXPECT_EQ(queue->taskCount(), 0);
}

TEST_F(ApplicationAnalyticsTest, GenericConfigurationAnswersUserZeroWithoutAUserID) {
  QMAnalyticsGenericConfiguration unset("token", "app", "device", std::nullopt, false, false);
  EXPECT_EQ(unset.userID(), "0");
  EXPECT_EQ(unset.logFileBatchSize(), 50u);
  QMAnalyticsGenericConfiguration set("token", "app", "device", "77", true, true, 10);
  EXPECT_EQ(set.userID(), "77");
  EXPECT_EQ(set.logFileBatchSize(), 10u);
  // The experiment values are the settings record's dictionary form, made once.
  ASSERT_TRUE(unset.kvAnalyticsCoreLoggerExperimentValues());
  EXPECT_EQ(unset.kvAnalyticsCoreLoggerExperimentValues(), set.kvAnalyticsCoreLoggerExperimentValues());
  EXPECT_TRUE(unset.kvAnalyticsCoreLoggerExperimentValues()->objectForKey("buffer_events_during_startup"));
}

TEST_F(ApplicationAnalyticsTest, SessionAccessorSharesOneObjectPerUserKey) {
  // The per-user map is the process's: user key "0" is configured by the first test that asks for
  // it, and each run takes a user key of its own.
  static int runs = 0;
  const std::string userID = std::to_string(12 + 100 * runs++);
  auto anonymous = QMUserSession::make(std::make_shared<QMUser>(""), 0, nullptr);
  int calls = analytics_app_test::sessionConfigurationCalls();
  auto analytics = QMUserSessionAnalyticsLoggerForSession(anonymous);
  ASSERT_NE(analytics, nullptr);
  EXPECT_EQ(analytics->userID(), "app-0");  // the configuration of user key "0"
  EXPECT_LE(analytics_app_test::sessionConfigurationCalls(), calls + 1);

  // A second session of the same user gets the object of the map, without a configuration call;
  // the first session keeps its own through its scoped objects.
  calls = analytics_app_test::sessionConfigurationCalls();
  auto user = QMUserSession::make(std::make_shared<QMUser>(userID), 0, nullptr);
  auto again = QMUserSession::make(std::make_shared<QMUser>(userID), 0, nullptr);
  auto forUser = QMUserSessionAnalyticsLoggerForSession(user);
  EXPECT_EQ(forUser->userID(), "app-" + userID);
  EXPECT_EQ(QMUserSessionAnalyticsLoggerForSession(again), forUser);
  EXPECT_EQ(QMUserSessionAnalyticsLoggerForSession(user), forUser);
  EXPECT_EQ(analytics_app_test::sessionConfigurationCalls(), calls + 1);
}

}  // namespace
