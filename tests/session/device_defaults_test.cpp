/*
 * Checks that device-wide and per-user defaults share one store under scoped keys ("badge" for the
 * device, "42-badge" for user 42) and pins when a cached container stands between a scope and that
 * store. A write through a container is readable at once from each scope sharing it, then reaches
 * user defaults through a queue, so tests call `waitForQueuedWrites` before looking at the store
 * itself. The fixture seeds one scratch root for the whole suite. State therefore carries over
 * from test to test, which is why the writing tests keep to user ids or key names of their own.
 */
#include "session/device_defaults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/files/file_system.h"
#include "tests/platform/app/temp_root.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/files/scratch_directory.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

using platform::Id;
using platform::Ref;

// The ULL on the first factor makes the whole product unsigned 64-bit; 10,000,000,000 would
// overflow a 32-bit int.
constexpr uint64_t kWait = 10ULL * 1000 * 1000 * 1000;

// The containers and the suite's snapshot live for the process, so the whole suite shares one
// container root, seeded before the first container is built. User ids differ between tests.
class ScopedDefaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_.emplace("kv-scoped-defaults-");
    root_ = scratch_->path();
    ASSERT_FALSE(root_.empty());
    platform::Container::setRootPath(root_ + "/container");
    platform::Bundle::setMainBundlePath(root_ + "/Test.app");
    ASSERT_TRUE(platform::fs::createDirectory(root_ + "/Test.app"));
    // Reset after both paths are set and before `standard()` is first asked for, so the seeds
    // below go to defaults under the scratch root.
    platform::UserDefaults::resetForTesting();
    auto standard = platform::UserDefaults::standard();
    standard->setObject(platform::num(1), "42-badge");
    standard->setObject(platform::num(2), "badge");
    // Users 1234 and 123 are seeded together because one id is a prefix of the other, which a
    // match that ignored the dash would confuse.
    standard->setObject(platform::num(5), "1234-x");
    standard->setObject(platform::num(6), "123-y");
    standard->setObject(platform::str("text"), "42-text");
  }
  static void TearDownTestSuite() {
    (void)standard()->synchronize();
    platform::UserDefaults::resetForTesting();
    scratch_.reset();
  }

  static Ref<platform::UserDefaults> standard() { return platform::UserDefaults::standard(); }
  // Optional, so the directory is made in set-up and destroyed in tear-down, not during static
  // initialization and exit.
  static inline std::optional<platform::testing::ScratchDirectory> scratch_;
  static inline std::string root_;
};

TEST_F(ScopedDefaultsTest, KeysAreScopedAndContainersAreSeededFromTheSnapshot) {
  auto device = QMDeviceDefaults::initWithUserDefaults(standard());
  ASSERT_TRUE(device->userDefaultsContainer());
  EXPECT_EQ(device->globalKeyForLocalKey("badge"), "badge");
  EXPECT_EQ(QMUserDefaults::initUncachedWithUserPK("42", standard())->globalKeyForLocalKey("badge"), "42-badge");
  EXPECT_EQ(QMUserDefaults::initUncachedWithUserPK(std::nullopt, standard())->globalKeyForLocalKey("badge"),
            "(null)-badge");

  // Device defaults (include-user-scoped switch off) do not see user-scoped keys.
  EXPECT_TRUE(device->objectForKey("badge")->isEqual(*platform::num(2)));
  EXPECT_FALSE(device->objectForKey("42-badge"));

  // User 123's container does not take user 1234's entries.
  auto user123 = QMUserDefaults::initWithUserPK("123", standard());
  EXPECT_TRUE(user123->objectForKey("y")->isEqual(*platform::num(6)));
  // Dropping just the three characters of "123" from "1234-x" would leave "4-x", so this key would
  // exist if the prefix were matched without its dash.
  EXPECT_FALSE(user123->objectForKey("4-x"));
  auto user1234 = QMUserDefaults::initWithUserPK("1234", standard());
  ASSERT_TRUE(user1234->objectForKey("x"));
  EXPECT_TRUE(user1234->objectForKey("x")->isEqual(*platform::num(5)));

  auto user42 = QMUserDefaults::initWithUserPK("42", standard());
  EXPECT_TRUE(user42->objectForKey("badge")->isEqual(*platform::num(1)));
  EXPECT_TRUE(user42->dictionaryRepresentation()->objectForKey(platform::str("42-badge")));  // global keys
}

TEST_F(ScopedDefaultsTest, OneContainerPerUserServesWritesAtOnceAndWritesReachUserDefaults) {
  auto first = QMUserDefaults::initWithUserPK("77", standard());
  auto second = QMUserDefaults::initWithUserPK("77", standard());
  EXPECT_EQ(first->userDefaultsContainer(), second->userDefaultsContainer());
  first->setInteger(9, "k");
  // Read before the wait on purpose: the second scope must see the 9 through the shared container,
  // whether or not the queued write has run.
  EXPECT_EQ(second->integerForKey("k"), 9);
  ASSERT_TRUE(first->waitForQueuedWrites(kWait));
  EXPECT_EQ(standard()->integerForKey("77-k"), 9);

  first->removeObjectForKey("k");
  EXPECT_FALSE(second->objectForKey("k"));
  ASSERT_TRUE(first->waitForQueuedWrites(kWait));
  EXPECT_FALSE(standard()->objectForKey("77-k"));

  // Written to user defaults behind the container's back (as another process would): not seen.
  standard()->setObject(platform::num(3), "77-late");
  // User 77's container was filled before this entry was stored and does not look again; the
  // uncached form below reads user defaults itself and finds it.
  EXPECT_FALSE(first->objectForKey("late"));
  EXPECT_TRUE(QMUserDefaults::initUncachedWithUserPK("77", standard())->objectForKey("late"));
  EXPECT_TRUE(first->synchronize());
}

TEST_F(ScopedDefaultsTest, AValueThatIsNoPropertyListIsRefusedBeforeAnyCacheHoldsIt) {
  // [1, null]: user defaults cannot store a null; behind a container as without one.
  auto array = std::make_shared<platform::Array>(std::vector<Id>{platform::num(1), platform::null()});
  // Both forms are cast to the common base so one loop can run them. They use the same global
  // keys, and each pass first sets "78-k" to 1 again.
  for (const auto& scope : {std::shared_ptr<QMScopedDefaults>(QMUserDefaults::initWithUserPK("78", standard())),
                            std::shared_ptr<QMScopedDefaults>(QMUserDefaults::initUncachedWithUserPK("78", standard()))}) {
    scope->setInteger(1, "k");
    // "k" already holds 1, so a refused write must leave the old value; "other" has none, so a
    // refused write must not create an entry.
    EXPECT_THROW(scope->setObject(array, "k"), platform::Exception);
    EXPECT_THROW(scope->setObject(array, "other"), platform::Exception);
    // Waiting before the checks gives a wrongly queued write time to arrive and be noticed.
    ASSERT_TRUE(scope->waitForQueuedWrites(kWait));
    EXPECT_EQ(scope->integerForKey("k"), 1);
    EXPECT_FALSE(scope->objectForKey("other"));
    EXPECT_EQ(standard()->integerForKey("78-k"), 1);
  }
}

TEST_F(ScopedDefaultsTest, AWriteThatCannotReachTheFileIsToldByTheWait) {
  auto scope = QMUserDefaults::initWithUserPK("79", standard());
  scope->setInteger(1, "k");
  // The first value is flushed before the fault is set, so the failing write belongs to the value
  // 2.
  ASSERT_TRUE(scope->waitForQueuedWrites(kWait));
  platform::testing::DiagnosticLines diagnostics;
  {
    // The fault lasts until the end of this block; `diagnostics` is declared outside it so its
    // lines can still be read afterwards.
    platform::testing::FileFaults faults;
    faults.failNthCall(1, ENOSPC, platform::FileCall::write, /*andLater=*/true);  // the disk is full
    scope->setInteger(2, "k");
    EXPECT_FALSE(scope->waitForQueuedWrites(kWait));
  }
  const std::vector<std::string> lines = diagnostics.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(std::strerror(ENOSPC)), std::string::npos) << lines.back();
  EXPECT_EQ(standard()->integerForKey("79-k"), 2);  // held in memory, retried by the next write
  // Room again: the held write lands.
  EXPECT_TRUE(scope->waitForQueuedWrites(kWait));
  // Reads the file itself, since `standard()` already answered 2 from memory while the disk was
  // full. The read is capped at 1 << 20 = 1,048,576 bytes.
  auto bytes = platform::fs::readFile(standard()->filePath(), {.maxBytes = 1 << 20});
  ASSERT_TRUE(bytes);
  auto file = platform::cast<platform::Dictionary>(platform::PropertyListSerialization::propertyListWithData(*bytes));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->objectForKey(platform::str("79-k"))->isEqual(*platform::num(2)));
}

TEST_F(ScopedDefaultsTest, OtherDefaultsAndTheUncachedFormsUseUserDefaultsDirectly) {
  auto other = platform::UserDefaults::suite("com.example.other");
  auto device = QMDeviceDefaults::initWithUserDefaults(other);
  auto user = QMUserDefaults::initWithUserPK("5", other);
  EXPECT_FALSE(device->userDefaultsContainer());
  EXPECT_FALSE(user->userDefaultsContainer());
  EXPECT_FALSE(QMDeviceDefaults::initUncachedWithUserDefaults(standard())->userDefaultsContainer());
  user->setObject(platform::str("v"), "k");
  // No wait is needed before this read: without a container the write goes straight to `other`.
  // The wait after it must still report success.
  EXPECT_TRUE(other->objectForKey("5-k")->isEqual(*platform::str("v")));
  EXPECT_TRUE(user->waitForQueuedWrites(kWait));
  // A null user has no container while its switch is off (the default).
  EXPECT_FALSE(QMUserDefaults::initWithUserPK(std::nullopt, standard())->userDefaultsContainer());
}

TEST_F(ScopedDefaultsTest, TypedReadsAsATable) {
  // The "text" row comes from the suite's seed "42-text"; "number" and "flag" are written here,
  // and "absent" must stay unset for user 42 in every test.
  auto user = QMUserDefaults::initWithUserPK("42", standard());
  user->setObject(platform::num(2.5), "number");
  user->setBool(true, "flag");
  struct Row {
    const char* key;
    bool asBool;
    long long asInteger;
    double asDouble;
    bool isString;
  } rows[] = {
      {"text", false, 0, 0.0, true},       // boolForKey: of text is NO
      {"number", true, 2, 2.5, false},
      {"flag", true, 1, 1.0, false},
      {"absent", false, 0, 0.0, false},
  };
  // Numbers convert between types, so 2.5 reads as true, 2 and 2.5, and a stored true reads as 1
  // and 1.0. `stringForKey` does not turn a number into text, and a missing key gives false, 0 and
  // 0.0.
  for (const auto& row : rows) {
    EXPECT_EQ(user->boolForKey(row.key), row.asBool) << row.key;
    EXPECT_EQ(user->integerForKey(row.key), row.asInteger) << row.key;
    EXPECT_EQ(user->doubleForKey(row.key), row.asDouble) << row.key;
    EXPECT_EQ(user->stringForKey(row.key) != nullptr, row.isString) << row.key;
    EXPECT_FALSE(user->arrayForKey(row.key)) << row.key;
  }
}

TEST_F(ScopedDefaultsTest, UserScopedKeys) {
  // A scoped key needs a numeric id, a dash and a non-empty local key: "42-" lacks the local key,
  // "-x" the id, "badge" the dash, and "4a-x" has a letter in its id.
  const std::pair<const char*, bool> rows[] = {{"42-badge", true}, {"1-x", true},  {"42-", false},
                                               {"-x", false},      {"badge", false}, {"4a-x", false}};
  for (const auto& [key, scoped] : rows) EXPECT_EQ(QMIsUserScopedKey(key), scoped) << key;
}

}  // namespace
