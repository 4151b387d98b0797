// Application badging: the build-code packing, the modern and legacy paths, what is stored after
// a success (and kept after a failure), tracking from a notification payload, the readers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/app/device.h"
#include "platform/app/temp_root.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_name.h"
#include "platform/formats/json.h"
#include "platform/notifications/user_notification_center.h"
#include "platform/process/process_info.h"
#include "session/device_defaults.h"
#include "widgetsupport/host/application_badging.h"

namespace {

using platform::Ref;
using widgetsupport::QMApplicationBadging;

// Limit for each wait on the main queue, so that a completion that never comes fails the test
// instead of hanging it.
constexpr uint64_t kWait = 10'000'000'000ULL;

// The code packs its parts from the top down, so that plain integer comparison orders builds. For
// "20A360" they are 0x0014 for 20, 0x41 for the letter A and 0x0168 for 360, followed by a zero
// byte for the absent trailing letter and 16 zero bits for the absent beta part.
TEST(OperatingSystemBuildCode, PacksAndOrdersBuilds) {
  EXPECT_EQ(widgetsupport::QMOperatingSystemBuildCode("20A360"), 0x0014410168000000ULL);
  EXPECT_EQ(widgetsupport::QMOperatingSystemBuildCode("20A360"), widgetsupport::kQMModernBadgeMinimumBuildCode);
  // Ordered by major number, letter, build number, then the trailing letter and beta code.
  const char* ascending[] = {"19H12", "20A359", "20A360", "20A360a", "20A362", "20A5373e", "20B5", "21A329"};
  for (size_t i = 1; i < std::size(ascending); ++i) {
    EXPECT_LT(widgetsupport::QMOperatingSystemBuildCode(ascending[i - 1]),
              widgetsupport::QMOperatingSystemBuildCode(ascending[i]))
        << ascending[i - 1] << " < " << ascending[i];
  }
  // A four-digit number is split at the thousands: 5373 becomes build 373 (0x0175) and beta part 5
  // in the lowest 16 bits, with 0x65 for the trailing e between them. That is why this build sorts
  // after 20A362 and not after every three-digit build.
  EXPECT_EQ(widgetsupport::QMOperatingSystemBuildCode("20A5373e"), 0x0014410175650005ULL);
  // The whole string must match: digits, one capital letter, digits, then at most one small
  // letter. The major number must also fit its 16 bits, which 70000 does not. The answer 0 is
  // lower than any valid code, so an unreadable build never reaches the modern minimum.
  for (const char* bad : {"", "20", "A360", "20a360", "20A", "20A360A", "20A360ab", "20A-1", "x20A360", "70000A1",
                          "20A1234567890123456789"}) {
    EXPECT_EQ(widgetsupport::QMOperatingSystemBuildCode(bad), 0u) << bad;
  }
}

class BadgingTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // Read once per process: every test here runs on a new-enough build, and the system version
    // picks the path.
    platform::Device::setOperatingSystemBuild("20A362");
    defaults_ = QMDeviceDefaults::initUncachedWithUserDefaults(platform::UserDefaults::suite("badging.test"));
    // A null failure lets badge changes succeed; tests that inject an error do so after this.
    center_.setBadgeCountFailure(nullptr);
  }
  void TearDown() override {
    // The system version is process-wide and picks the badging path, so it is put back before the
    // next test.
    platform::ProcessInfo::setOperatingSystemVersion(platform::ProcessInfo::kDefaultOperatingSystemVersion);
    TempRootTest::TearDown();
  }

  // Runs `start` with a completion and the main queue until it is called; its error.
  Ref<platform::Error> run(const std::function<void(widgetsupport::QMBadgeCompletion)>& start) {
    // The flag and the error are shared with the completion by value, so a completion that arrives
    // after the wait has given up still writes to live memory.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<Ref<platform::Error>>();
    // The error is stored before the flag is raised, because the waiting side reads it as soon as
    // it sees the flag. The wake-up makes the main queue look at the flag again when the
    // completion comes from another thread.
    start([done, error](const Ref<platform::Error>& e) {
      *error = e;
      *done = true;
      platform::dispatch::wakeMainQueue();
    });
    // After a timeout the function still returns, with a null error that looks like success; this
    // expectation is what tells the two apart.
    EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] { return done->load(); }, kWait));
    return *error;
  }

  void expectStored(int64_t badge, const char* contextJSON, int64_t direct, int64_t open, int64_t e2ee) {
    EXPECT_EQ(QMApplicationBadging::lastSetBadgeValue(defaults_), badge);
    EXPECT_EQ(QMApplicationBadging::lastSetDirectBadge(defaults_), direct);
    EXPECT_EQ(QMApplicationBadging::lastSetDirectOpenBadge(defaults_), open);
    EXPECT_EQ(QMApplicationBadging::lastSetDirectE2EEBadge(defaults_), e2ee);
    auto context = QMApplicationBadging::lastSetBadgeContext(defaults_);
    // An absent context is written as "null", which keeps it distinct from an empty one, "{}".
    // Keys are not sorted here, so callers pass contexts with at most one key.
    EXPECT_EQ(context ? platform::JSONSerialization::stringWithJSONObject(context) : "null", contextJSON);
  }

  platform::UserNotificationCenter center_;
  std::shared_ptr<QMDeviceDefaults> defaults_;
};

TEST_F(BadgingTest, LegacyPathSetsTheIconBadgeNumberOnTheMainThread) {
  platform::ProcessInfo::setOperatingSystemVersion({15, 0, 0});
  ASSERT_FALSE(QMApplicationBadging::usesModernPath());
  auto& application = platform::Application::shared();
  struct Case {
    int64_t count;
    bool clear;
    std::vector<long long> numbersSet;
  };
  // A zero count is written as -1 unless clearing is asked for, when it is a real 0. Clearing with
  // a count of 5 writes 0 first and then 5, so the history must show both numbers in that order.
  for (const Case& c : {Case{0, false, {-1}}, Case{0, true, {0}}, Case{5, false, {5}}, Case{5, true, {0, 5}}}) {
    // The history belongs to the shared application and outlives each case, so only the entries
    // added after this point are compared.
    const size_t before = application.applicationIconBadgeNumberHistory().size();
    // From a worker thread the change is handed to the main queue, and only then completes.
    auto error = run([&](widgetsupport::QMBadgeCompletion done) {
      // The join holds up this thread before run() starts the main queue, so setBadge must hand
      // its work over without waiting for it; a synchronous hop to the main queue would deadlock
      // here.
      std::thread([&, done] { QMApplicationBadging::setBadge(&center_, c.count, c.clear, nullptr, done); }).join();
    });
    EXPECT_EQ(error, nullptr);
    auto history = application.applicationIconBadgeNumberHistory();
    EXPECT_EQ(std::vector<long long>(history.begin() + static_cast<long>(before), history.end()), c.numbersSet)
        << c.count << (c.clear ? " clear" : "");
  }
  EXPECT_FALSE(center_.badgeCount().has_value()) << "the legacy path leaves the notification centre alone";
}

TEST_F(BadgingTest, ModernPathSetsTheCentresCountAndClearsDeliveredNotifications) {
  platform::ProcessInfo::setOperatingSystemVersion({16, 0, 0});
  ASSERT_TRUE(QMApplicationBadging::usesModernPath());
  auto context = platform::Dictionary::make({{platform::str("di"), platform::num(4)}});
  // The four numbers are the total badge, then the direct, open and e2ee counts, in the order
  // expectStored checks them.
  EXPECT_EQ(run([&](auto done) {
              QMApplicationBadging::setApplicationBadge(nullptr, &center_, defaults_, 7, 4, 1, 2, context, done);
            }),
            nullptr);
  EXPECT_EQ(center_.badgeCount(), 7);
  // Setting a nonzero badge leaves delivered notifications in place; the clear below removes them
  // once and also resets every stored value, the context included.
  EXPECT_EQ(center_.removeAllDeliveredNotificationsCount(), 0u);
  expectStored(7, R"({"di":4})", 4, 1, 2);

  EXPECT_EQ(run([&](auto done) { QMApplicationBadging::clearBadgeAndNotifications(nullptr, &center_, defaults_, done); }),
            nullptr);
  EXPECT_EQ(center_.badgeCount(), 0);
  EXPECT_EQ(center_.removeAllDeliveredNotificationsCount(), 1u);
  expectStored(0, "null", 0, 0, 0);
}

TEST_F(BadgingTest, AFailedChangeKeepsTheValuesOfTheLastSuccess) {
  platform::ProcessInfo::setOperatingSystemVersion({17, 0, 0});
  // Stores 3 and 1 as the last success, which both failing calls below must leave untouched.
  ASSERT_EQ(run([&](auto done) {
              QMApplicationBadging::setApplicationBadge(nullptr, &center_, defaults_, 3, 1, 0, 0, nullptr, done);
            }),
            nullptr);
  center_.setBadgeCountFailure(platform::Error::make("UNErrorDomain", 1));
  auto error = run([&](auto done) {
    QMApplicationBadging::setApplicationBadge(nullptr, &center_, defaults_, 9, 9, 9, 9, nullptr, done);
  });
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 1);
  // Clearing fails through the same error, so it must not zero the stored values either.
  EXPECT_NE(run([&](auto done) { QMApplicationBadging::clearBadgeAndNotifications(nullptr, &center_, defaults_, done); }),
            nullptr);
  expectStored(3, "null", 1, 0, 0);

  // Without a centre nothing happens at all, not even the completion.
  center_.setBadgeCountFailure(nullptr);
  std::atomic<bool> called{false};
  QMApplicationBadging::setApplicationBadge(nullptr, nullptr, defaults_, 8, 0, 0, 0, nullptr,
                                            [&](const Ref<platform::Error>&) { called = true; });
  // Waiting for an empty block on each queue lets work queued earlier run first, so the flag isn't
  // read too soon.
  QMApplicationBadging::badgeCountUpdateQueue()->sync([] {});
  QMApplicationBadging::sBadgingQueue()->sync([] {});
  EXPECT_FALSE(called);
  expectStored(3, "null", 1, 0, 0);
}

TEST_F(BadgingTest, TrackStoresWhatThePayloadsBadgeContextSays) {
  struct Case {
    const char* payloadJSON;
    const char* context;
    int64_t direct, open, e2ee;
  };
  // The context travels as JSON text inside the "bc" string, so an object in its place is ignored,
  // as is text that holds an array or no JSON. Entries that aren't whole numbers are dropped, such
  // as "x" and 1.5, while unknown keys with whole numbers stay. An empty object is stored as an
  // empty context, not as none.
  const Case cases[] = {
      {R"({"bc": "{\"di\": 2, \"dt_open\": \"x\"}"})", R"({"di":2})", 2, 0, 0},
      {R"({"bc": "{\"di\": 1, \"dt_open\": 3, \"dt_e2ee\": 4, \"other\": 5, \"f\": 1.5}"})",
       R"({"di":1,"dt_e2ee":4,"dt_open":3,"other":5})", 1, 3, 4},
      {R"({"aps": {}})", "null", 0, 0, 0},
      {R"({"bc": "not json"})", "null", 0, 0, 0},
      {R"({"bc": "[1, 2]"})", "null", 0, 0, 0},
      {R"({"bc": {"di": 2}})", "null", 0, 0, 0},
      {R"({"bc": "{}"})", "{}", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payloadJSON);
    auto payload = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(c.payloadJSON));
    ASSERT_NE(payload, nullptr);
    // All rows share the same defaults, so the rows expecting "null" also show that the previous
    // row's context and counts are removed. The badge value 11 is stored whatever the payload
    // holds.
    QMApplicationBadging::trackBadgeValues(defaults_, 11, payload);
    auto context = QMApplicationBadging::lastSetBadgeContext(defaults_);
    // Sorted keys make the text comparable whatever order the dictionary keeps.
    EXPECT_EQ(context ? platform::JSONSerialization::stringWithJSONObject(
                            context, platform::JSONSerialization::kWritingSortedKeys)
                      : "null",
              c.context);
    EXPECT_EQ(QMApplicationBadging::lastSetBadgeValue(defaults_), 11);
    EXPECT_EQ(QMApplicationBadging::lastSetDirectBadge(defaults_), c.direct);
    EXPECT_EQ(QMApplicationBadging::lastSetDirectOpenBadge(defaults_), c.open);
    EXPECT_EQ(QMApplicationBadging::lastSetDirectE2EEBadge(defaults_), c.e2ee);
  }
  QMApplicationBadging::trackBadgeValues(defaults_, 1, nullptr);
  expectStored(1, "null", 0, 0, 0);
}

TEST_F(BadgingTest, ReadersTakeOnlyIntegersAndAnswerOnTheMainQueue) {
  // Values of the wrong kind read as 0 rather than being converted: neither the text "12" nor 2.5
  // is accepted. A context whose entry is text reads as no context at all.
  defaults_->setObject(platform::str("12"), widgetsupport::kQMLastSetApplicationBadgeKey);
  defaults_->setObject(platform::Number::withDouble(2.5), widgetsupport::kQMLastSetDirectBadgeKey);
  defaults_->setObject(platform::Dictionary::make({{platform::str("di"), platform::str("2")}}),
                       widgetsupport::kQMLastSetApplicationBadgeContextKey);
  expectStored(0, "null", 0, 0, 0);

  defaults_->setObject(platform::num(6), widgetsupport::kQMLastSetApplicationBadgeKey);
  std::atomic<int> answers{0};
  int64_t asyncValue = -1;
  bool onMain = false;
  // This form answers later on the main queue. The counter is raised last, so the plain locals are
  // already filled when the wait below sees it, and that wait also keeps them alive until the
  // answer.
  QMApplicationBadging::lastSetBadgeValue(defaults_, [&](int64_t value) {
    asyncValue = value;
    onMain = platform::isMainThread();
    ++answers;
  });
  int64_t syncValue = -1;
  // Passing false asks for an answer before the call returns, so the value can be read without
  // running the queue.
  QMApplicationBadging::lastSetBadgeValue(defaults_, false, [&](int64_t value) { syncValue = value; });
  EXPECT_EQ(syncValue, 6) << "the synchronous form answers at once";
  EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] { return answers.load() == 1; }, kWait));
  EXPECT_EQ(asyncValue, 6);
  EXPECT_TRUE(onMain);
}

}  // namespace
