// The app device id's search order over the shared defaults and the keychain, and the two
// device-id providers.
#include "session/app_device_id.h"
#include "session/deviceid/family_device_id.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/temp_root.h"
#include "platform/dispatch/sync.h"
#include "platform/keychain/keychain.h"
#include "platform/objects/uuid.h"
#include "session/keychain/key_coffer.h"

namespace {

namespace keychain = platform::keychain;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class AppDeviceIDTest : public platform::testing::TempRootTest {
 protected:
  void TearDown() override {
    keychain::setFaultInjector(nullptr);
    keychain::setLockState(std::nullopt);
    TempRootTest::TearDown();
  }
  platform::Ref<platform::UserDefaults> defaults() { return platform::UserDefaults::suite("group.com.example.app"); }
  int keychainCalls_ = 0;
  void countKeychainCalls() {
    keychain::setFaultInjector([this](keychain::Operation, const platform::Dictionary&) {
      ++keychainCalls_;
      return keychain::errSecSuccess;
    });
  }
};

TEST_F(AppDeviceIDTest, ANewIdGoesToBothPlacesAndIsFoundAgain) {
  const auto made = QMAppDeviceIDFind(defaults(), 1);
  EXPECT_EQ(made.source, QMAppDeviceIDSource::created);
  EXPECT_TRUE(platform::isUUIDString(made.appDeviceID));
  EXPECT_EQ(made.appDeviceID, upper(made.appDeviceID));
  EXPECT_EQ(defaults()->stringForKey("com.lumora.deviceID")->utf8(), made.appDeviceID);
  EXPECT_EQ(KeyCoffer::keyChainStoreWithService(std::string("unique_id"))->stringForKey(std::string("com.lumora.deviceID")),
            made.appDeviceID);

  const auto again = QMAppDeviceIDFind(defaults(), 1);
  EXPECT_EQ(again.appDeviceID, made.appDeviceID);
  EXPECT_EQ(again.source, QMAppDeviceIDSource::defaults);

  // The defaults cleared (a reinstalled host app): the keychain's copy comes back and is written
  // into the defaults again.
  defaults()->removeObjectForKey("com.lumora.deviceID");
  const auto restored = QMAppDeviceIDFind(defaults(), 1);
  EXPECT_EQ(restored.appDeviceID, made.appDeviceID);
  EXPECT_EQ(restored.source, QMAppDeviceIDSource::keychain);
  EXPECT_EQ(defaults()->stringForKey("com.lumora.deviceID")->utf8(), made.appDeviceID);

  // Another kind has its own key and account.
  EXPECT_NE(QMAppDeviceIDFind(defaults(), 0).appDeviceID, made.appDeviceID);
  EXPECT_TRUE(defaults()->stringForKey("com.dravik.corvane.QMdeviceID"));
}

// Searches at once on a first launch (extensions started together): all find one id, and the
// defaults and the keychain hold that one.
TEST_F(AppDeviceIDTest, SearchesAtOnceAllFindTheOneIdStored) {
  std::vector<std::string> found(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < found.size(); ++i) {
    threads.emplace_back([this, &found, i] { found[i] = QMAppDeviceIDFind(defaults(), 1).appDeviceID; });
  }
  for (auto& thread : threads) thread.join();
  const std::string stored = defaults()->stringForKey("com.lumora.deviceID")->utf8();
  EXPECT_EQ(found, std::vector<std::string>(found.size(), stored));
  EXPECT_EQ(KeyCoffer::keyChainStoreWithService(std::string("unique_id"))->stringForKey(std::string("com.lumora.deviceID")),
            stored);
}

TEST_F(AppDeviceIDTest, AnIdInTheDefaultsIsTakenAsItIsWithoutReadingTheKeychain) {
  defaults()->setString("device-7", "com.dravik.tamsin.deviceID");
  countKeychainCalls();
  const auto found = QMAppDeviceIDFind(defaults(), 2);
  EXPECT_EQ(found.appDeviceID, "device-7");
  EXPECT_EQ(found.source, QMAppDeviceIDSource::defaults);
  EXPECT_EQ(keychainCalls_, 0);
}

// A keychain that cannot be read (before the first unlock) hides the stored id; a new id made
// then must neither replace it nor be put in the defaults, or the device's id would change.
TEST_F(AppDeviceIDTest, AnUnreadableKeychainGivesAnIdOfThisProcessAloneAndWritesNothing) {
  const std::string stored = QMAppDeviceIDFind(defaults(), 3).appDeviceID;
  defaults()->removeObjectForKey("com.dravik.orvish.deviceID");

  keychain::setLockState(keychain::LockState::beforeFirstUnlock);
  const auto locked = QMAppDeviceIDFind(defaults(), 3);
  keychain::setLockState(std::nullopt);
  EXPECT_EQ(locked.source, QMAppDeviceIDSource::unstored);
  EXPECT_TRUE(platform::isUUIDString(locked.appDeviceID));
  EXPECT_NE(locked.appDeviceID, stored);
  EXPECT_FALSE(defaults()->stringForKey("com.dravik.orvish.deviceID"));

  const auto unlocked = QMAppDeviceIDFind(defaults(), 3);
  EXPECT_EQ(unlocked.appDeviceID, stored);
  EXPECT_EQ(unlocked.source, QMAppDeviceIDSource::keychain);
}

// A read that fails and then succeeds within the retry budget finds the stored id, although the
// failure's error is left behind.
TEST_F(AppDeviceIDTest, AReadThatSucceedsOnRetryFindsTheStoredId) {
  const std::string stored = QMAppDeviceIDFind(defaults(), 1).appDeviceID;
  defaults()->removeObjectForKey("com.lumora.deviceID");
  int failures = 2;
  keychain::setFaultInjector([&](keychain::Operation op, const platform::Dictionary&) {
    if (op == keychain::Operation::copyMatching && failures > 0) {
      --failures;
      return keychain::errSecIO;
    }
    return keychain::errSecSuccess;
  });
  const auto found = QMAppDeviceIDFind(defaults(), 1);
  EXPECT_EQ(found.appDeviceID, stored);
  EXPECT_EQ(found.source, QMAppDeviceIDSource::keychain);
}

TEST(DeviceIDKeys, ByHostAppKind) {
  const std::vector<std::tuple<long, std::string, std::string>> cases = {
      {0, "com.dravik.corvane.QMdeviceID", "corvane"},
      {1, "com.lumora.deviceID", "com.lumora.deviceID"},
      {2, "com.dravik.tamsin.deviceID", "com.dravik.tamsin.deviceID"},
      {3, "com.dravik.orvish.deviceID", "com.dravik.orvish.deviceID"},
      {4, "com.halvern.playground.deviceID", "com.halvern.playground.deviceID"},
      {5, "com.dravik.corvane.QMdeviceID", "com.lumora.deviceID"},
      {7, "com.dravik.tamsin.deviceID", "com.lumora.deviceID"},
      {9, "com.halvern.playground.deviceID", "com.lumora.deviceID"},
  };
  for (const auto& [kind, key, account] : cases) {
    EXPECT_EQ(QMAppDeviceIDDefaultsKeyForAppKind(kind), key) << kind;
    EXPECT_EQ(QMAppDeviceIDKeychainAccountForAppKind(kind), account) << kind;
  }
}

TEST(FamilyDeviceIDProvider, AnswersTheAnalyticsReadOnTheGivenQueue) {
  auto queue = platform::dispatch::Queue::createSerial("test.family_device_id");
  auto group = platform::dispatch::Group::create();
  group->enter();
  std::optional<std::optional<std::string>> answer;
  KVFamilyDeviceIDProvider(
      [&](const std::optional<std::string>& id) {
        answer = id;
        group->leave();
      },
      queue);
  ASSERT_TRUE(group->wait());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, KVFamilyDeviceIDForAnalytics());
}

}  // namespace
