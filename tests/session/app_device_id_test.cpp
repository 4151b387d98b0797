// The app device id's search order over the shared defaults and the keychain, and the two
// device-id providers.
#include "session/app_device_id.h"

#include <gtest/gtest.h>

#include "platform/core/temp_root.h"
#include "platform/core/uuid.h"
#include "platform/dispatch/sync.h"
#include "platform/keychain/keychain.h"

namespace {

namespace keychain = platform::keychain;

class AppDeviceIDTest : public platform::testing::TempRootTest {
 protected:
  void TearDown() override {
    keychain::setFaultInjector(nullptr);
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
  const std::string made = QMAppDeviceIDFind(defaults(), 1);
  EXPECT_TRUE(platform::isUUIDString(made));
  EXPECT_EQ(defaults()->stringForKey("com.lumora.deviceID")->utf8(), made);
  EXPECT_EQ(QMAppDeviceIDFind(defaults(), 1), made);

  // The defaults cleared (a reinstalled host app): the keychain's copy comes back and is written
  // into the defaults again.
  defaults()->removeObjectForKey("com.lumora.deviceID");
  EXPECT_EQ(QMAppDeviceIDFind(defaults(), 1), made);
  EXPECT_EQ(defaults()->stringForKey("com.lumora.deviceID")->utf8(), made);

  // Another kind has its own key and account.
  EXPECT_NE(QMAppDeviceIDFind(defaults(), 0), made);
  EXPECT_TRUE(defaults()->stringForKey("com.dravik.corvane.QMdeviceID"));
}

TEST_F(AppDeviceIDTest, AnIdInTheDefaultsIsTakenAsItIsWithoutReadingTheKeychain) {
  defaults()->setString("device-7", "com.dravik.tamsin.deviceID");
  countKeychainCalls();
  EXPECT_EQ(QMAppDeviceIDFind(defaults(), 2), "device-7");
  EXPECT_EQ(keychainCalls_, 0);
}

TEST_F(AppDeviceIDTest, AKeychainReadErrorCountsAsMissing) {
  keychain::setDeviceLocked(true);
  const std::string made = QMAppDeviceIDFind(defaults(), 3);
  keychain::setDeviceLocked(false);
  EXPECT_TRUE(platform::isUUIDString(made));
  EXPECT_EQ(defaults()->stringForKey("com.dravik.orvish.deviceID")->utf8(), made);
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

TEST(FamilyDeviceIDProvider, AnswersNilOnTheGivenQueue) {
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
  EXPECT_FALSE(answer->has_value());
}

}  // namespace
