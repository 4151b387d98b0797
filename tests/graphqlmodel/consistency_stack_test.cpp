/*
 * Follows launcher values through the set-up of the consistency stack:
 * readTesselConsistencyStackSettings turns a launcher set into plain settings, from which the
 * service and engine settings are derived or makeConsistencyStack builds a session's facade. The
 * tests put values into a RecordingRezadiVuzizu or fill the settings by hand. The CDN cache key
 * generator is shared between sessions, so the first stack to configure it decides for later ones,
 * and the order of calls matters.
 */
#include <gtest/gtest.h>

#include "apimodels/user/qm_user.h"
#include "graphqlmodel/session_consistency.h"
#include "platform/dispatch/queue.h"
#include "rezadivuzizu/launcher_set.h"
#include "rezadivuzizu/recording_rezadivuzizu.h"
#include "session/scoped_objects.h"

namespace {

TEST(ConsistencyStackTest, WithoutAContextEverySettingIsItsDefault) {
  auto withoutContext = std::make_shared<RecordingRezadiVuzizu>();
  withoutContext->hasContext = false;
  auto launcherSet = QMLauncherSetImpl::make(withoutContext);
  // A bare nullptr has its own type, so both entries are cast to give the list one pointer type. A
  // null holder and a source without a context must lead to the same defaults.
  for (QMLauncherSetProviding* holder : {static_cast<QMLauncherSetProviding*>(nullptr),
                                         static_cast<QMLauncherSetProviding*>(launcherSet.get())}) {
    const auto settings = readTesselConsistencyStackSettings(holder);
    const auto service = tesselServiceSettings(settings);
    EXPECT_EQ(service.pruneInterval, 256);
    EXPECT_EQ(service.maxQueueLatencyMs, 500);
    EXPECT_TRUE(service.deferPruneWhileBusy);
    EXPECT_FALSE(service.deferNotifications);
    EXPECT_FALSE(service.usePriorities);
    EXPECT_EQ(service.persistInterval, -1);
    EXPECT_EQ(settings.cdnCacheKeyConfig, "");
    EXPECT_FALSE(settings.utilityEngineQueue || settings.subscriptionBlocklist || settings.lambdaSubscribe);
    const auto engine = tesselEngineSettings(settings, nullptr);
    EXPECT_FALSE(engine.twoLevelPrune || engine.incrementalPrune || engine.fieldPruning || engine.retention);
  }
}

TEST(ConsistencyStackTest, ValuesReachTheEngineAndService) {
  auto values = std::make_shared<RecordingRezadiVuzizu>();
  auto launcherSet = QMLauncherSetImpl::make(values);
  struct Case {
    int64_t fullPrune;
    bool twoLevel;
    int32_t serviceFullPrune;
  };
  // Only the low 32 bits count: 2^32 is 0.
  for (const Case c : {Case{0, false, 0}, Case{7, true, 7}, Case{int64_t{1} << 32, false, 0}}) {
    values->ints[0x820208000b02f8] = c.fullPrune;
    const auto settings = readTesselConsistencyStackSettings(launcherSet.get());
    // The flag follows the truncated value as well: 7 turns it on, while 2^32, non-zero in 64
    // bits, leaves it off.
    EXPECT_EQ(tesselEngineSettings(settings, nullptr).twoLevelPrune, c.twoLevel) << c.fullPrune;
    EXPECT_EQ(tesselServiceSettings(settings).fullPruneInterval, c.serviceFullPrune) << c.fullPrune;
  }
  values->ints[0x820208000502f6] = 64;
  values->ints[0x820208001702fa] = 12;
  values->bools[0x8102080016110d] = true;
  // Overrides a default of true, which the test above checks, so an ignored value would be
  // noticed.
  values->bools[0x2081020800101107] = false;
  const auto settings = readTesselConsistencyStackSettings(launcherSet.get());
  EXPECT_EQ(tesselServiceSettings(settings).pruneInterval, 64);
  EXPECT_FALSE(tesselServiceSettings(settings).deferPruneWhileBusy);
  const auto engine = tesselEngineSettings(settings, nullptr);
  EXPECT_TRUE(engine.fieldPruning);
  // Field pruning on its own does not bring these two along.
  EXPECT_FALSE(engine.trimCandidates || engine.trackFieldPruneCandidates);
  EXPECT_EQ(engine.fieldPruneMinimumFields, 12);
}

TEST(ConsistencyStackTest, TheUtilitySwitchTargetsTheUtilityGlobalQueue) {
  const auto utility = makeTesselConsistencyExecutor(true);
  const auto plain = makeTesselConsistencyExecutor(false);
  EXPECT_EQ(utility->queue()->label(), "tessel.consistency");
  EXPECT_EQ(plain->queue()->label(), "tessel.consistency");
  const auto utilityQueue = platform::dispatch::globalQueue(platform::dispatch::QoS::Utility);
  // The labels are the same, so only the target tells the two executors apart.
  EXPECT_EQ(utility->queue()->target(), utilityQueue);
  EXPECT_NE(plain->queue()->target(), utilityQueue);
}

// Gives all four backends the same version entry, whose list allows only the parameter a. The
// prefix goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string cdnConfig(const std::string& prefix) {
  std::string versions = R"({"versions":{"1":{"prefix":")" + prefix + R"(","allowlists":["l"]}}})";
  return R"({"backendConfigs":{"configs":{"1":)" + versions + R"(,"2":)" + versions + R"(,"3":)" + versions +
         R"(,"4":)" + versions + R"(}},"queryParamLists":{"queryParamAllowlist":{"l":["a"]}},"clientOnlyParams":["c"]})";
}

TEST(ConsistencyStackTest, SessionsShareOneGeneratorConfiguredByTheFirst) {
  auto session = QMUserSession::make(std::make_shared<QMUser>("1"), 0, nullptr);
  auto other = QMUserSession::make(std::make_shared<QMUser>("2"), 0, nullptr);
  TesselConsistencyStackSettings first;
  first.cdnCacheKeyConfig = cdnConfig("first/");
  TesselConsistencyStackSettings second;
  second.cdnCacheKeyConfig = cdnConfig("second/");
  // No earlier stack in this process may have configured the generator, or the prefix expected
  // below would be another one.
  ASSERT_TRUE(makeConsistencyStack(session, first));
  ASSERT_TRUE(makeConsistencyStack(other, second));
  // The prefix "first/" is joined to the path "/m/x", hence the double slash. The host is dropped,
  // and so is z, which is on no list.
  EXPECT_EQ(halvern::cdn_cache_key::generateCacheKey(sharedCdnCacheKeyGenerator(), "https://h/m/x?a=1&z=2", ""),
            "first//m/x?a=1");
  // The engine's comparator: URLs differing only in parameters no list allows are the same.
  EXPECT_TRUE(cdnUrlsHaveSameCacheKey("https://h/m/x?z=1&a=1", "https://other/m/x?a=1&oe=9"));
  EXPECT_FALSE(cdnUrlsHaveSameCacheKey("https://h/m/x?a=1", "https://h/m/x?a=2"));
}

TEST(ConsistencyStackTest, FacadeCarriesTheSwitches) {
  auto session = QMUserSession::make(std::make_shared<QMUser>("3"), 0, nullptr);
  TesselConsistencyStackSettings off;
  const auto plain = makeConsistencyStack(session, off);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->subscriptionBlocklist(), nullptr);
  EXPECT_FALSE(plain->enableTreeJsonEncoding());  // no engine hook plug-in
  EXPECT_FALSE(plain->enableLambdaSubscribeForNonQVSupportedModels());
  ASSERT_TRUE(plain->graphQLConsistency());
  EXPECT_TRUE(plain->consistency());  // the layered service under the GraphQL service
  EXPECT_EQ(XQTesselGraphQLConsistency::currentModuleName(), "");  // no module plug-in in these tables
  TesselConsistencyStackSettings on;
  on.subscriptionBlocklist = true;
  on.lambdaSubscribe = true;
  // Same session, other settings: the call must build a facade from the settings it is given and
  // not hand back the one made above.
  const auto switched = makeConsistencyStack(session, on);
  EXPECT_EQ(switched->subscriptionBlocklist(), tessel::graphql::defaultConsistencyBlockList());
  EXPECT_TRUE(switched->enableLambdaSubscribeForNonQVSupportedModels());
}

}  // namespace
