// A new app device id reaches the access library as the parent product's device item, and only
// from the parent product's app (the host-app kind is read once per process, so each case runs in
// a fresh one).
#include "analytics/appdeviceid/save_app_device_id.h"

#include <gtest/gtest.h>

#include "foundation/fresh_process_test.h"
#include "platform/keychain/keychain.h"
#include "session/accesslibrary/access_library.h"

namespace {

namespace kc = platform::keychain;

// The id stored in the family group's device-id item of `service`, or "" when there is none.
std::string storedDeviceID(const std::string& service) {
  platform::Id result;
  auto query = keychainQueryForService(service, std::nullopt, FXKeychainQueryMode::read, FXFamilyAccessGroup(), false);
  if (kc::SecItemCopyMatching(*query, &result) != kc::errSecSuccess) return "";
  auto items = platform::cast<platform::Array>(result);
  if (!items || items->count() != 1) return "";
  auto item = platform::cast<platform::Dictionary>(items->objectAtIndex(0));
  return FXStringFromDataOrString(item->objectForKey(kc::kSecValueData)).value_or("");
}

class SaveAppDeviceIDTest : public FreshProcessTest {
 protected:
  bool saveFrom(const char* bundleIdentifier) {
    useMainBundle("App.app", platform::dict({{"CFBundleIdentifier", bundleIdentifier}}));
    QMSaveAppDeviceIDInAccessLibrary("APP-DEVICE-1");
    FXAccessLibrary::sharedQueue()->sync([] {});
    return storedDeviceID("corvane.deviceid") == "APP-DEVICE-1";
  }
};

TEST_F(SaveAppDeviceIDTest, TheParentProductsAppSavesItsDeviceItem) {
  EXPECT_EXIT(finish(saveFrom("com.halvern.corvane"), "the device item"), ::testing::ExitedWithCode(0), "");
}

TEST_F(SaveAppDeviceIDTest, OtherAppsSaveNothing) {
  EXPECT_EXIT(finish(!saveFrom("com.dravik.lumora") && storedDeviceID("lumora.deviceid").empty(), "nothing saved"),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
