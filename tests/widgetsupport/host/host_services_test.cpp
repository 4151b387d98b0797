// The host services besides badging: the extension's background state and its lifetime task, the
// background-task markers, cache invalidation, block entry points, the account item's eligibility
// and holdout reads, the readable Cairn containers, and the web view's user agent.
#include <gtest/gtest.h>

#include "apimodels/user/qm_user.h"
#include "foundation/background_task_group/fake_platform_tasks.h"
#include "foundation/time_machine.h"
#include "networking/qm_user_agent.h"
#include "perfmarkers/mrk_test_support.h"
#include "platform/app/bundle.h"
#include "platform/app/temp_root.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/queue.h"
#include "platform/extensions/extension_context.h"
#include "platform/files/file_system.h"
#include "platform/graphics/bitmap.h"
#include "registry/socket_records.h"
#include "session/accesslibrary/access_items.h"
#include "session/scoped_objects.h"
#include "tests/widgetsupport/host/host_test_plugins.h"
#include "tests/widgetsupport/host/marker_steps.h"
#include "widgetsupport/host/account_item_extensions.h"
#include "widgetsupport/host/background_task_markers.h"
#include "widgetsupport/host/block_entry_points.h"
#include "widgetsupport/host/cache_invalidation.h"
#include "widgetsupport/host/cairn_readable_containers.h"
#include "widgetsupport/host/extension_background_state.h"
#include "widgetsupport/host/interface_services.h"

namespace {

using platform::Ref;
using namespace widgetsupport;

// --- Background state and the lifetime task --------------------------------------------------

class BackgroundStateTest : public ::testing::Test {
 protected:
  // The fake's records are process-wide. Resetting them on both sides makes task identifiers start
  // at 100 in each test and leaves no expiry handlers or refusals behind.
  void SetUp() override { fake_platform_tasks::reset(); }
  void TearDown() override { fake_platform_tasks::reset(); }

  static void post(const char* name) { platform::NotificationCenter::defaultCenter().post(name); }
  // Returns a copy made under the fake's lock, so the comparison works on a stable list.
  static std::vector<uint64_t> ended() {
    std::lock_guard<std::mutex> lock(fake_platform_tasks::state().mutex);
    return fake_platform_tasks::state().ended;
  }
  // Runs the main queue's due work (the virtual clock decides what is due).
  static void drainMainQueue() { (void)platform::dispatch::drainMainQueue(); }
};

// Entering the background and resigning active both lead to state 1, which counts as backgrounded,
// and the two opposite notifications lead back to 0. The state is read right after each post, so
// it has to change during the post and not on a later turn of the main queue.
TEST_F(BackgroundStateTest, FollowsTheHostNotifications) {
  platform::VirtualClock clock;
  auto manager = KVExtensionBackgroundStateManager::make();
  EXPECT_TRUE(manager->isApplicationActive());
  struct Step {
    const char* notification;
    uint64_t state;
  };
  for (const Step& step : {Step{platform::NSExtensionHostDidEnterBackgroundNotification, 1},
                           Step{platform::NSExtensionHostWillEnterForegroundNotification, 0},
                           Step{platform::NSExtensionHostWillResignActiveNotification, 1},
                           Step{platform::NSExtensionHostDidBecomeActiveNotification, 0}}) {
    post(step.notification);
    EXPECT_EQ(manager->applicationState(), step.state) << step.notification;
    EXPECT_EQ(manager->isApplicationBackgrounded(), step.state == 1);
  }
  // The extension's own callbacks move the same state without a host notification.
  manager->extensionDidReturnToHostApp();
  EXPECT_TRUE(manager->isApplicationBackgrounded());
  manager->extensionDidBecomeActive();
  EXPECT_TRUE(manager->isApplicationActive());
  EXPECT_FALSE(manager->isApplicationInactive());
  EXPECT_FALSE(manager->supportsBackgroundRefreshStatus());
  EXPECT_EQ(manager->backgroundRefreshStatus(), 1);

  // A manager that is gone hears nothing (and nothing crashes).
  manager.reset();
  post(platform::NSExtensionHostWillResignActiveNotification);
  drainMainQueue();
  // Of everything so far only the resignation in the loop starts a lifetime task: entering the
  // background and returning to the host app don't, and the last post found no manager.
  EXPECT_EQ(fake_platform_tasks::state().begun.size(), 1u) << "only the first resignation began a task";
  // The first task must still end although its manager is gone, so its timer can't depend on the
  // manager being alive.
  clock.advanceSeconds(5);
  drainMainQueue();
  EXPECT_EQ(ended(), (std::vector<uint64_t>{100}));
}

TEST_F(BackgroundStateTest, EachResignationEndsItsLifetimeTaskOnceAfterFiveSeconds) {
  platform::VirtualClock clock;
  auto manager = KVExtensionBackgroundStateManager::make();
  post(platform::NSExtensionHostWillResignActiveNotification);
  // Puts the two resignations two seconds apart: task 100 is due at 5 seconds and task 101 at 7.
  clock.advanceSeconds(2);
  post(platform::NSExtensionHostWillResignActiveNotification);
  EXPECT_EQ(fake_platform_tasks::state().begun,
            (std::vector<std::string>{kKVExtensionLifetimeTaskName, kKVExtensionLifetimeTaskName}));

  // Now at 4.9 seconds, just short of the first deadline.
  clock.advanceSeconds(2.9);
  drainMainQueue();
  EXPECT_TRUE(ended().empty());
  clock.advanceSeconds(0.2);  // 5.1 s after the first
  drainMainQueue();
  EXPECT_EQ(ended(), (std::vector<uint64_t>{100}));

  // The second expires before its five seconds are up: ended then, and not again by the timer.
  std::function<void()> expire;
  {
    std::lock_guard<std::mutex> lock(fake_platform_tasks::state().mutex);
    // The handler is copied out and called after the lock is released, because ending a task adds
    // to the list that this mutex guards.
    expire = fake_platform_tasks::state().expirations.at(101);
  }
  expire();
  // A repeated expiry must not end the task again; the expected list has 101 only once.
  expire();
  EXPECT_EQ(ended(), (std::vector<uint64_t>{100, 101}));
  // Moves to 10.1 seconds, past the second task's own deadline at 7, to show that its timer finds
  // nothing left to end.
  clock.advanceSeconds(5);
  drainMainQueue();
  EXPECT_EQ(ended(), (std::vector<uint64_t>{100, 101}));
}

TEST_F(BackgroundStateTest, SchedulerGoesThroughThePlugInAndTheTimeMachineReadsTheClocks) {
  auto& scheduler = QMBackgroundTaskScheduler::sharedInstance();
  const uint64_t task = scheduler.beginQMBackgroundTaskWithName("upload", [] {});
  EXPECT_EQ(task, 100u);
  scheduler.endQMBackgroundTask(task);
  EXPECT_EQ(ended(), (std::vector<uint64_t>{100}));
  fake_platform_tasks::state().refuse = true;
  // A refused task is reported as identifier 0, so callers must not treat 0 as a running task.
  EXPECT_EQ(scheduler.beginQMBackgroundTaskWithName("refused", [] {}), 0u);

  auto time = KVTimeMachine::sharedInstance();
  EXPECT_EQ(time, KVTimeMachine::sharedInstance());
  // The media time is the machine's uptime: the difference of two such doubles is off by an ulp of
  // the uptime when they lie on both sides of a power of two, so it is compared with a tolerance,
  // at uptimes just below 2^11, 2^12, 2^13 and 2^20 seconds and at others from zero to a year.
  for (const uint64_t originSeconds : {0ull, 1ull, 2'046ull, 4'094ull, 8'190ull, 86'399ull, 1'048'574ull, 31'536'000ull}) {
    SCOPED_TRACE(originSeconds);
    // The fraction keeps the uptimes from being whole numbers, so rounding in the double comes
    // into play. With an origin of 2046, for example, the three seconds lead from about 2046.12 to
    // 2049.12, across 2048, where the spacing of doubles doubles.
    platform::VirtualClock clock(originSeconds * 1'000'000'000ull + 123'456'789ull);
    clock.setWallSeconds(1'700'000'000);
    // The wall clock is set apart from the uptime, so the Unix time stays the same for every
    // origin.
    EXPECT_DOUBLE_EQ(time->currentUnixTime(), 1'700'000'000);
    const double media = time->currentMediaTime();
    clock.advanceSeconds(3);
    EXPECT_NEAR(time->currentMediaTime() - media, 3, 1e-6);
  }
}

// --- Background-task markers ----------------------------------------------------------------

TEST(BackgroundTaskMarkers, AnnotateStartExpiryAndEndInTheOrderTheyHappen) {
  mrktest::RecordingEngine engine;
  engine.install();
  const auto hooks = socketRecords<BackgroundTaskListenerRecord>(0x0972D6A8);
  // Exactly one listener is expected, and the calls below index the first record, so the test
  // stops here otherwise.
  ASSERT_EQ(hooks.size(), 1u);
  using Hook = void(uint64_t, const std::string&);
  // A named task that ends normally, and an unnamed one that expires (expired, then ended).
  XPluginsInvokeFunctionIndex<Hook>(hooks[0].started, uint64_t{7}, std::string("upload"));
  // Task 8 starts while 7 is still open, which shows that steps are filed under the task's own
  // identifier. Its empty name is recorded as "(unknown)".
  XPluginsInvokeFunctionIndex<Hook>(hooks[0].started, uint64_t{8}, std::string());
  XPluginsInvokeFunctionIndex<Hook>(hooks[0].ended, uint64_t{7}, std::string());
  XPluginsInvokeFunctionIndex<Hook>(hooks[0].expired, uint64_t{8}, std::string());
  // An expired task is ended as well. Both tasks close with the same end code, so the expired=1
  // note before it is the only thing in the steps that sets an expiry apart.
  XPluginsInvokeFunctionIndex<Hook>(hooks[0].ended, uint64_t{8}, std::string());

  const auto seen = host_test::backgroundTaskMarkerSteps(*engine.recorder);
  EXPECT_EQ(seen, (std::vector<std::string>{"7 start", "7 name=upload", "7 taskIdentifier=7", "8 start",
                                            "8 name=(unknown)", "8 taskIdentifier=8", "7 end 467", "8 expired=1",
                                            "8 end 467"}));
  EXPECT_FALSE(engine.isMarkerActive(kQMBackgroundTaskMarkerId, 8));
  // The shared logger is process-wide, so it is cleared before the local engine is destroyed;
  // later tests would otherwise log into a dead object.
  halvern::perflogger::mrkInstallSharedLogger(nullptr);
}

// --- Cache invalidation ---------------------------------------------------------------------

class MemoryDefaults final : public foundation::KVUserDefaultsInterface {
 public:
  platform::Id objectForKey(std::string_view key) const override { return values_->objectForKey(key); }
  // A null value means removal, and removeObjectForKey relies on that.
  void setObject(const platform::Id& value, std::string_view key) override {
    if (value) {
      values_->setObject(value, platform::str(std::string(key)));
    } else {
      values_->removeObjectForKey(platform::str(std::string(key)));
    }
  }
  void removeObjectForKey(std::string_view key) override { setObject(nullptr, key); }
  // Hands out the live dictionary rather than a snapshot, so later writes show through it.
  Ref<platform::Dictionary> dictionaryRepresentation() const override { return values_; }
  bool synchronize() override { return true; }

 private:
  Ref<platform::MutableDictionary> values_ = platform::MutableDictionary::make();
};

TEST(CacheInvalidation, StoresPastDatesPerUserAndADigitalReset) {
  platform::VirtualClock clock;
  clock.setWallSeconds(1'700'000'000);
  auto defaults = std::make_shared<MemoryDefaults>();
  QMLastCacheInvalidationDateManager manager(defaults, "42");
  // With nothing stored the answer is the distant past, so no cache counts as older than the date.
  EXPECT_TRUE(manager.manuallyInvalidatedCachePriorToDate()->isEqual(*QMDistantPast()));

  manager.saveLastCacheInvalidationDate(platform::Date::withTimeIntervalSince1970(1'699'999'000));
  // One second ahead of the clock, so it is ignored and the earlier date stays.
  manager.saveLastCacheInvalidationDate(platform::Date::withTimeIntervalSince1970(1'700'000'001));
  EXPECT_DOUBLE_EQ(manager.manuallyInvalidatedCachePriorToDate()->timeIntervalSince1970(), 1'699'999'000);
  // The user's key ends the defaults key, which is how several users share one store.
  EXPECT_NE(defaults->objectForKey("manual-cache-invalidation-date-key-42"), nullptr);

  manager.saveLastCacheInvalidationDate(platform::Date::withTimeIntervalSince1970(1'700'000'000));  // now counts
  EXPECT_DOUBLE_EQ(manager.manuallyInvalidatedCachePriorToDate()->timeIntervalSince1970(), 1'700'000'000);

  clock.setWallSeconds(1'700'000'500);
  // A digital reset takes no date from the caller: the stored value becomes the clock's current
  // time, here 500 seconds after the last saved one.
  manager.prepareForDidPerformDigitalReset();
  manager.didPerformDigitalReset();
  EXPECT_DOUBLE_EQ(manager.manuallyInvalidatedCachePriorToDate()->timeIntervalSince1970(), 1'700'000'500);

  // A stored value that isn't a date is treated as if nothing were stored.
  defaults->setObject(platform::str("yesterday"), "manual-cache-invalidation-date-key-42");
  EXPECT_TRUE(manager.manuallyInvalidatedCachePriorToDate()->isEqual(*QMDistantPast()));
  // User 43 reads the same store but finds nothing under its own key.
  EXPECT_TRUE(QMLastCacheInvalidationDateManager(defaults, "43").manuallyInvalidatedCachePriorToDate()->isEqual(
      *QMDistantPast()));
}

TEST(CacheInvalidation, OneManagerPerSessionListeningForDigitalResets) {
  auto session = QMUserSession::make(std::make_shared<QMUser>("42"), 0, nullptr);
  auto other = QMUserSession::make(std::make_shared<QMUser>("43"), 0, nullptr);
  // The manager is created on the first request and kept for the session, so a second request
  // returns the same object while another session has its own.
  auto manager = QMUserSessionLastCacheInvalidationDateManager(session);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager, QMUserSessionLastCacheInvalidationDateManager(session));
  EXPECT_NE(manager, QMUserSessionLastCacheInvalidationDateManager(other));
  EXPECT_EQ(manager->userPk(), "42");
  // Asked after the session's manager was obtained, which is expected to be listening by then.
  EXPECT_TRUE(QMUserSessionDigitalResetAnnouncer(session)->respondsTo<QMDigitalResetListening>());

  // A manager made over an announcer hears the reset through it.
  platform::VirtualClock clock;
  clock.setWallSeconds(1'700'000'000);
  auto announcer = std::make_shared<QMRuntimeAnnouncer<QMDigitalResetAnnouncer>>();
  // The store is new and empty, so the date read at the end can only come from the announced
  // reset.
  auto listening = QMLastCacheInvalidationDateManager::make(std::make_shared<MemoryDefaults>(), announcer, "7");
  // The two announcements follow the order of a real reset, preparation first.
  announcer->announce(&QMDigitalResetListening::prepareForDidPerformDigitalReset);
  announcer->announce(&QMDigitalResetListening::didPerformDigitalReset);
  EXPECT_DOUBLE_EQ(listening->manuallyInvalidatedCachePriorToDate()->timeIntervalSince1970(), 1'700'000'000);
}

// --- Block entry points ---------------------------------------------------------------------

TEST(BlockEntryPoints, StringsAndRanges) {
  // Raw values 5 and 33 share the string "profile", so a string can't be mapped back to a single
  // entry point. Spellings mix camel case and underscores and must be kept as they are.
  const std::pair<int64_t, const char*> samples[] = {{0, "default"},        {5, "profile"},   {29, "sharedList"},
                                                     {33, "profile"},       {34, "comments"}, {35, "slide_thread"},
                                                     {24, "comment_deletion_toast_upsell"}};
  for (const auto& [raw, text] : samples) {
    EXPECT_EQ(QMBlockingEnumsUtils::blockStringFrom(*QMBlockEntryPointFromRaw(raw)), text) << raw;
  }
  // These checks pin the ends of each range: entry points stop at 35, surface types at 2 and
  // states at 1, and negative values are refused rather than wrapped. Adding a case to one of the
  // enums means moving its limit here.
  EXPECT_FALSE(QMBlockEntryPointFromRaw(36));
  EXPECT_FALSE(QMBlockEntryPointFromRaw(-1));
  EXPECT_TRUE(QMBlockSurfaceTypeFromRaw(2));
  EXPECT_FALSE(QMBlockSurfaceTypeFromRaw(3));
  EXPECT_TRUE(QMBlockStateFromRaw(1));
  EXPECT_FALSE(QMBlockStateFromRaw(2));
}

// --- Account item ---------------------------------------------------------------------------

std::shared_ptr<FXAccountItem> makeItem() {
  return std::make_shared<FXAccountItem>("1", platform::keychain::SecretBytes(), 1, 0);
}

TEST(AccountItemEligibility, KeysPerAccountTypeAndUnknownWhenAbsent) {
  // The account type is appended to a fixed prefix, "reg4" and 7 giving "reg47", so each type has
  // its own entries in the item's generic data.
  EXPECT_EQ(FXRegEligibilityKey(7), "reg47");
  EXPECT_EQ(FXRegSuperEligibilityKey(7), "sreg47");
  EXPECT_EQ(FXSSOEligibilityKey(7), "sso7");
  EXPECT_EQ(FXSSOEligibilityTimestampKey(7), "sso.ts7");
  const auto owner = makeItem();
  FXAccountItem& item = *owner;
  // 2 is the answer for unknown, distinct from a stored 0 or 1. A missing time stamp is null
  // instead.
  EXPECT_EQ(eligibilityForRegIntoAccountType(item, 7), 2);
  EXPECT_EQ(eligibilityForSSOIntoAccountType(item, 7), 2);
  EXPECT_EQ(lastUpdatedTimestampForSSOEligibilityIntoAccountType(item, 7), nullptr);
  // The updates take the value first and the account type second, so 1 is the eligibility and 7
  // the type.
  updateRegEligibility(item, 1, 7);
  updateRegSuperEligibility(item, 0, 7);
  EXPECT_EQ(eligibilityForRegIntoAccountType(item, 7), 1);
  EXPECT_EQ(superEligibilityForRegIntoAccountType(item, 7), 0);
  // Type 8 is still unknown after the updates for type 7.
  EXPECT_EQ(eligibilityForRegIntoAccountType(item, 8), 2);
  // Writes the entry directly under type 8's key, since the update function accepts only a number.
  item.joinGenericDataWithDict(*platform::Dictionary::make({{platform::str("reg48"), platform::str("1")}}));
  EXPECT_EQ(eligibilityForRegIntoAccountType(item, 8), 2) << "text is not a number";
  setSavedSource(item, platform::str("login"));
  EXPECT_TRUE(item.genericData()->objectForKey("FXAccessLibraryAccountSavedSource")->isEqual(*platform::str("login")));
}

TEST(AccountItemEligibility, SingleSignOnAndHoldoutAreValidForFortyFiveDaysInclusive) {
  platform::VirtualClock clock;
  clock.setWallSeconds(1'700'000'000);
  const auto owner = makeItem();
  FXAccountItem& item = *owner;
  // Stores the eligibility together with the clock's time; reads compare that time with the
  // current one.
  updateSSOEligibility(item, 1, 7);
  setStatusForPembryProofOfConceptHoldout(item, 0);
  EXPECT_EQ(eligibilityForSSOIntoAccountType(item, 7), 1);
  EXPECT_DOUBLE_EQ(lastUpdatedTimestampForSSOEligibilityIntoAccountType(item, 7)->timeIntervalSince1970(),
                   1'700'000'000);
  EXPECT_EQ(statusForPembryProofOfConceptHoldout(item), 0);

  // The limit itself is included, and one second later both answers fall back to 2 although the
  // stored values haven't changed.
  clock.setWallSeconds(1'700'000'000 + kFXEligibilityValiditySeconds);
  EXPECT_EQ(eligibilityForSSOIntoAccountType(item, 7), 1) << "exactly 45 days is still valid";
  EXPECT_EQ(statusForPembryProofOfConceptHoldout(item), 0);
  clock.setWallSeconds(1'700'000'000 + kFXEligibilityValiditySeconds + 1);
  EXPECT_EQ(eligibilityForSSOIntoAccountType(item, 7), 2);
  EXPECT_EQ(statusForPembryProofOfConceptHoldout(item), 2);

  // A status without its time stamp is unknown.
  const auto holdoutOwner = makeItem();
  FXAccountItem& holdout = *holdoutOwner;
  // Adds the status entry directly and so skips the setter, which would have stored the time as
  // well. The entry holds 1, yet the answer is unknown.
  holdout.joinGenericDataArray({std::make_shared<FXAccountItemGenericData>(2, platform::num(1))});
  EXPECT_EQ(statusForPembryProofOfConceptHoldout(holdout), 2);
}

// --- Readable Cairn containers --------------------------------------------------------------

Ref<QMCairnDictionaryStoringLayer> layerWith(const QMCairnAttributionRef& attribution,
                                             const std::vector<std::pair<platform::Id, platform::Id>>& entries) {
  auto layer = std::make_shared<QMCairnDictionaryStoringLayer>("");
  // The pairs are written key first, but sendValue takes the value before the key.
  for (const auto& [key, value] : entries) layer->sendValue(value, key, attribution, nullptr);
  return layer;
}

platform::Id key(const char* text) { return platform::str(text); }

TEST(CairnReadableContainers, KeysValuesAndEquality) {
  auto attribution = QMCairnAttribution::make(QMCairnContainerIdentifier::zero(), "widget", "test", "values");
  // Key c has no meta and key d has no value, so the compound container shows only a and b, the
  // keys present in both layers.
  auto values = layerWith(attribution, {{key("a"), platform::num(1)}, {key("b"), platform::num(2)}, {key("c"), platform::num(3)}});
  auto metas = layerWith(attribution, {{key("a"), platform::str("m")}, {key("b"), platform::str("m")}, {key("d"), platform::str("m")}});
  QMCairnReadableCompoundValueKeyedContainer compound(attribution, nullptr, values, metas);
  EXPECT_TRUE(compound.allKeys()->isEqual(platform::Set({platform::str("a"), platform::str("b")})));
  EXPECT_EQ(compound.allValues()->count(), 2u);

  // Leaves out c on purpose: equality looks only at complete entries, so this container equals the
  // one whose value layer also holds c.
  auto sameValues = layerWith(attribution, {{key("a"), platform::num(1)}, {key("b"), platform::num(2)}});
  // Only b's meta differs, which is enough to make the containers unequal although keys and values
  // match.
  auto otherMetas = layerWith(attribution, {{key("a"), platform::str("m")}, {key("b"), platform::str("changed")}});
  QMCairnReadableCompoundValueKeyedContainer equal(attribution, nullptr, sameValues, metas);
  QMCairnReadableCompoundValueKeyedContainer differentMeta(attribution, nullptr, sameValues, otherMetas);
  EXPECT_TRUE(compound.isEqual(equal));
  EXPECT_FALSE(compound.isEqual(differentMeta)) << "equal keys and values, one meta value differs";

  // A single-value container finds its value under the attribution's own identifier, so the entry
  // has to use that key.
  auto single = layerWith(attribution, {{attribution->identifier, platform::str("v")}});
  QMCairnReadableSingleValueContainer one(attribution, nullptr, single);
  // With no entry under that key the container is still valid and counts zero.
  QMCairnReadableSingleValueContainer none(attribution, nullptr, layerWith(attribution, {}));
  EXPECT_EQ(one.count(), 1u);
  EXPECT_EQ(none.count(), 0u);
  EXPECT_TRUE(one.isEqual(QMCairnReadableSingleValueContainer(attribution, nullptr, single)));
  EXPECT_FALSE(one.isEqual(none));
  // Containers of different kinds are unequal, and the comparison must cope with the other type.
  EXPECT_FALSE(one.isEqual(compound));
}

// --- Interface services ---------------------------------------------------------------------

TEST(InterfaceServices, PartialModalFollowsTheNavigationControllersStyle) {
  struct Case {
    bool presented;
    std::optional<long> navigationStyle;
    long ownStyle;
    bool partial;
  };
  // A controller that isn't presented is never a partial modal, whatever its style. When it sits
  // in a navigation controller that one's style decides, which the last two rows show by giving
  // the two opposite styles. Otherwise its own style counts: 1, 2 and -2 are partial, while 0 and
  // 5 are not.
  for (const Case& c : {Case{false, std::nullopt, 1, false}, Case{true, std::nullopt, 0, false},
                        Case{true, std::nullopt, 1, true}, Case{true, std::nullopt, 2, true},
                        Case{true, std::nullopt, -2, true}, Case{true, std::nullopt, 5, false},
                        Case{true, 0, 1, false}, Case{true, 1, 0, true}}) {
    auto presenter = std::make_shared<platform::ViewController>();
    auto navigation = std::make_shared<platform::ViewController>();
    auto controller = std::make_shared<platform::ViewController>();
    controller->setModalPresentationStyle(c.ownStyle);
    if (c.presented) controller->setPresentingViewController(presenter);
    // The navigation controller is attached only when the row gives it a style, so the other rows
    // fall back to the controller's own.
    if (c.navigationStyle) {
      navigation->setModalPresentationStyle(*c.navigationStyle);
      controller->setNavigationController(navigation);
    }
    // In the failure text 99 stands for a row without a navigation controller.
    EXPECT_EQ(isPresentedViaNativePartialModal(*controller), c.partial)
        << c.presented << " " << c.navigationStyle.value_or(99) << " " << c.ownStyle;
  }
}

TEST(InterfaceServices, WebViewUserAgentFromThePlugInOrTheBrowserString) {
  // Without a value from the plug-in the browser string is used; with one, the plug-in's text is
  // returned unchanged.
  host_test_plugins::setWebUserAgent(std::nullopt);
  EXPECT_EQ(QMApplicationUserAgent(), QMBrowserUserAgentString(9));
  host_test_plugins::setWebUserAgent("Lumora/1 Web");
  EXPECT_EQ(QMApplicationUserAgent(), "Lumora/1 Web");

  KORUWKWebView made(platform::Rect{{0, 0}, {320, 480}}, nullptr);
  // A web view made in code receives the application's agent during construction, with no further
  // call.
  EXPECT_EQ(made.customUserAgent(), "Lumora/1 Web");
  EXPECT_EQ(made.frame().size.width, 320);

  auto decodedWithAgent = platform::Dictionary::make({{platform::str("customUserAgent"), platform::str("Own/2")}});
  EXPECT_EQ(KORUWKWebView(*decodedWithAgent).customUserAgent(), "Own/2");
  // An agent found while decoding is kept, and the empty history shows that the application's
  // agent wasn't set first and then replaced.
  EXPECT_TRUE(KORUWKWebView(*decodedWithAgent).customUserAgentHistory().empty());
  // A decoded view without an agent of its own falls back to the application's.
  EXPECT_EQ(KORUWKWebView(*platform::Dictionary::make()).customUserAgent(), "Lumora/1 Web");
  // The plug-in's value is process-wide, so it is taken back for later tests.
  host_test_plugins::setWebUserAgent(std::nullopt);
}

TEST(InterfaceServices, WindowsOfEveryConnectedSceneInOrder) {
  auto& application = platform::Application::shared();
  auto w1 = std::make_shared<platform::Window>("1");
  auto w2 = std::make_shared<platform::Window>("2");
  auto w3 = std::make_shared<platform::Window>("3");
  auto first = std::make_shared<platform::Scene>(platform::Scene{{w1, w2}});
  // A scene without windows adds nothing and must not interrupt the list.
  auto empty = std::make_shared<platform::Scene>();
  auto last = std::make_shared<platform::Scene>(platform::Scene{{w3}});
  EXPECT_TRUE(koru_windows(application).empty());
  application.setConnectedScenes({first, empty, last});
  EXPECT_EQ(koru_windows(application), (std::vector<std::shared_ptr<platform::Window>>{w1, w2, w3}));
  // Disconnects the scenes from the shared application; this test itself begins by expecting no
  // windows.
  application.setConnectedScenes({});
}

// Provides a temporary root directory in which the test builds its bundle.
class AppIconTest : public platform::testing::TempRootTest {};

TEST_F(AppIconTest, FirstPrimaryIconFileAtTheBestScale) {
  // The length is given because the data contains zero bytes, and a string built from the bare
  // literal would end at the first of them.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
      "\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\xfc\xcf\xc0\x50"
      "\x0f\x00\x04\x85\x01\x80\x84\xa9\x8c\x21\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      70);
  const std::string bundlePath = root_ + "/Icon.app";
  ASSERT_TRUE(platform::fs::createDirectory(bundlePath));
  auto bundle = platform::Bundle::bundleWithPath(bundlePath);
  EXPECT_EQ(QMBundleAppIcon(*bundle), nullptr) << "no Info.plist";

  ASSERT_TRUE(platform::fs::writeFile(bundlePath + "/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIcons</key><dict><key>CFBundlePrimaryIcon</key><dict>
<key>CFBundleIconFiles</key><array><string>AppIcon60x60</string><string>Other</string></array>
</dict></dict></dict></plist>)"));
  // Opened again now that the Info.plist exists, so that the bundle is read with it in place.
  bundle = platform::Bundle::bundleWithPath(bundlePath);
  EXPECT_EQ(QMBundleAppIcon(*bundle), nullptr) << "named but missing";
  // The first listed name exists only as an @2x file, while the second exists at normal scale. A
  // scale of 2 in the result therefore shows both that the first name won and that its @2x file
  // was found.
  ASSERT_TRUE(platform::fs::writeFile(bundlePath + "/AppIcon60x60@2x.png", png));
  ASSERT_TRUE(platform::fs::writeFile(bundlePath + "/Other.png", png));
  // Uses the same bundle object that returned null above, so a failed lookup must not be
  // remembered.
  auto icon = QMBundleAppIcon(*bundle);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->scale(), 2);
}

}  // namespace
