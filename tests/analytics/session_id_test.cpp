// Analytics session ids: the process-wide "UFS-<base>-<n>" ids with their side effects, the
// per-foreground provider, and which app extensions let the crash-annotation listeners hear them.
#include "analytics/session_id.h"

#include <gtest/gtest.h>

#include "analytics/analytics_test_plugins.h"
#include "analytics/crash_annotation_broadcaster.h"
#include "analytics/reliability_store.h"
#include "platform/app/temp_root.h"
#include "platform/dispatch/application.h"
#include "platform/objects/uuid.h"

namespace {

class SessionIdTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    analytics_test::reset();
    changes_ = platform::NotificationCenter::defaultCenter().addObserver(
        "KVAppSessionIDDidChangeNotification", nullptr, nullptr, [this](const platform::Notification&) { ++posted_; });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(changes_);
    TempRootTest::TearDown();
  }
  platform::Ref<platform::UserDefaults> defaults() { return platform::UserDefaults::suite("session.test"); }
  platform::NotificationToken changes_;
  int posted_ = 0;
};

TEST_F(SessionIdTest, IdsShareOneBaseAndCountUpAtEachRenewal) {
  defaults()->setString("UFS-OLD-3", "kKVPreviousAppSessionID");
  QMAnalyticsFoASessionIds ids(defaults());
  const std::string first = ids.sessionId();
  const std::string base = ids.baseId();
  EXPECT_TRUE(platform::isUUIDString(base));
  EXPECT_EQ(first, "UFS-" + base + "-1");
  EXPECT_EQ(ids.sequence(), 1);
  EXPECT_EQ(ids.previousSessionId(), "UFS-OLD-3");  // the last process's id
  EXPECT_EQ(defaults()->stringForKey("kKVPreviousAppSessionID")->utf8(), first);

  ids.renew();
  EXPECT_EQ(posted_, 1);  // no plug-in in the socket: a plain post
  EXPECT_EQ(ids.previousSessionId(), first);
  EXPECT_EQ(ids.sessionId(), "UFS-" + base + "-2");
  EXPECT_EQ(ids.sequence(), 2);

  // Two renewals without a request make one id: the counter moves only when an id is made.
  ids.renew();
  ids.renew();
  EXPECT_EQ(posted_, 2);
  EXPECT_EQ(ids.sessionId(), "UFS-" + base + "-3");
}

TEST_F(SessionIdTest, ANewIdIsRecordedOnce) {
  // The shared page file is made once per process, with an annotation of its own
  // (reliability_store_test.cpp): made here first, whether or not an earlier test of this process
  // made it, so only the id's records follow.
  (void)sharedReliabilityKeyValueStoreWriter();
  analytics_test::clearAnnotations();
  QMAnalyticsFoASessionIds ids(defaults());
  const std::string id = ids.sessionId();
  (void)ids.sessionId();
  // The reliability writer's annotation (mode 1), then the listeners' call (mode 0).
  EXPECT_EQ(analytics_test::annotations(),
            (std::vector<std::string>{"session_id=" + id + " mode=1", "session_id=" + id + " mode=0"}));
  EXPECT_TRUE(platform::isEqual(sharedReliabilityKeyValueStoreWriter()->snapshot()->objectForKey("session_id"),
                                platform::str(id)));
  EXPECT_FALSE(QMAnalyticsFoASessionIds(defaults()).previousSessionId());  // read only when an id is made
}

TEST_F(SessionIdTest, FoAProvidersRenewAtCreationAndOnReturnToTheForeground) {
  QMAnalyticsFoASessionIds ids(defaults());
  auto provider = QMAnalyticsSessionIdProvider_FoA::make(ids);
  EXPECT_EQ(posted_, 0);  // nothing to renew yet
  const std::string first = provider->sessionId();
  platform::NotificationCenter::defaultCenter().post(platform::UIApplicationWillEnterForegroundNotification);
  EXPECT_NE(provider->sessionId(), first);
  EXPECT_EQ(provider->sequence(), 2);
  provider.reset();
  platform::NotificationCenter::defaultCenter().post(platform::UIApplicationWillEnterForegroundNotification);
  EXPECT_EQ(ids.sequence(), 2);  // a released provider no longer listens
}

TEST_F(SessionIdTest, PerForegroundProvider) {
  auto provider = QMAnalyticsSessionIdProvider::make();
  const std::string first = provider->sessionId();
  EXPECT_TRUE(platform::isUUIDString(first));
  EXPECT_EQ(provider->sequence(), -1);
  EXPECT_EQ(provider->sessionId(), first);
  platform::NotificationCenter::defaultCenter().post(platform::UIApplicationWillEnterForegroundNotification);
  EXPECT_NE(provider->sessionId(), first);
  EXPECT_EQ(provider->sequence(), -1);
  EXPECT_TRUE(analytics_test::annotations().empty());  // this provider records nothing
}

TEST(SessionIdListeners, WhichProcessesLetTheListenersHearTheId) {
  const std::tuple<bool, const char*, bool> cases[] = {
      {false, "com.example.anything", true},  // not an app extension
      {true, "com.dravik.Corvane.share", true},
      {true, "com.dravik.tamsin.widget", true},
      {true, "com.halvern.Pushmend", true},
      {true, "com.halvern.sharewell", true},
      {true, "com.halvern.glancewell", false},  // a maker extension, but not one of the two
      {true, "com.example.pushmend", false},    // not the maker's
      {true, "", false},
  };
  for (const auto& [extension, identifier, allowed] : cases) {
    EXPECT_EQ(KVCrashAnnotationListenersAllowedFor(extension, identifier), allowed) << identifier;
  }
}

TEST(SharedSessionIdProvider, ThePerForegroundOneWhileTheSwitchIsOff) {
  KVAnalyticsSessionIdProviderEnsureShared();
  auto shared = QMAnalyticsSharedSessionIdProvider();
  EXPECT_EQ(shared, QMAnalyticsSharedSessionIdProvider());
  EXPECT_TRUE(std::dynamic_pointer_cast<QMAnalyticsSessionIdProvider>(shared));
  EXPECT_EQ(KVAnalyticsSharedSessionId(), shared->sessionId());
}

}  // namespace
