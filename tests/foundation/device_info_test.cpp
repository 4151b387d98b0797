/*
 * Checks how hardware identifiers become numeric codes, how a short build history is kept in a
 * property list, how a dictionary of build and device facts is filled, and when a user agent
 * change is announced. The history tests seed a file under a temporary root, run the update, then
 * read the file back on their own, so both the returned list and the stored one are checked. The
 * dictionary test first prepares the main bundle, the Documents folder, the device model and the
 * locale, because the filler takes no such values as arguments. Model, locale and notification
 * observers are shared by the whole process, so the tests that set them also undo them.
 */
#include "foundation/device_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/app/container_folders.h"
#include "platform/app/device.h"
#include "platform/app/temp_root.h"
#include "platform/dispatch/notification_center.h"
#include "platform/formats/property_list.h"

namespace foundation {
namespace {

using Builds = std::vector<std::string>;
namespace fs = platform::fs;

// Each row gives an identifier, its platform code and its family. The iPad3,4 and iPad3,40 rows
// guard against matching on a prefix: the first gives 58, the second 104. In these rows the family
// is 0 for iPhone, 1 for iPod, 2 for iPad, 3 for AppleTV and 4 for the rest, the empty string
// included.
TEST(DeviceInfo, PlatformCodesAndFamilies) {
  struct Case {
    const char* identifier;
    int64_t code;
    int64_t family;
  } cases[] = {
      {"iPhone14,2", 32, 0},  {"iPad13,10", 86, 2}, {"iPad13,3", 104, 2}, {"Watch6,1", 0, 4},
      {"iPad3,4", 58, 2},     {"iPad3,40", 104, 2}, {"iPhone9,10", 14, 0}, {"iFPGA", 106, 4},
      {"iFPGA2", 0, 4},       {"iPhone1,1", 1, 0},  {"iPhone3,3", 4, 0},   {"iPod9,1", 54, 1},
      {"iPad8,3", 91, 2},     {"iPad8,7", 84, 2},   {"iPad15,8", 65, 2},  {"AppleTV14,1", 101, 3},
      {"AppleTV99", 105, 3},  {"iPhone99,9", 102, 0}, {"", 0, 4},
  };
  for (const Case& c : cases) {
    // The expectations do not print the identifier themselves, so the trace tells which row
    // failed.
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(UIDeviceHardware::platformTypeForIdentifier(c.identifier), c.code);
    // The model passed is "iPhone" for every row, yet iPad rows must still give 2: a recognised
    // identifier outranks the model.
    EXPECT_EQ(UIDeviceHardware::deviceFamilyForIdentifier(c.identifier, "iPhone"), c.family);
  }
  // A simulator-like host: no code, and the family follows the device model.
  EXPECT_EQ(UIDeviceHardware::platformTypeForIdentifier("x86_64"), 0);
  EXPECT_EQ(UIDeviceHardware::deviceFamilyForIdentifier("x86_64", "iPhone"), 0);
  EXPECT_EQ(UIDeviceHardware::deviceFamilyForIdentifier("x86_64", "iPad"), 2);
  EXPECT_EQ(UIDeviceHardware::deviceFamilyForIdentifier("i386", "iPad"), 2);
  // Only x86_64 and i386 defer to the model here; aarch64 gives 4 even when the model says iPad.
  EXPECT_EQ(UIDeviceHardware::deviceFamilyForIdentifier("aarch64", "iPad"), 4);
}

// The expected value is worked out on the running host, with the product name first and the
// machine name as fallback, so no particular hardware is assumed.
TEST(DeviceInfo, ThisHostAnswersWithItsMachineUnlessGivenAProduct) {
  auto product = platform::Device::hardwareProductName();
  std::string expected = product ? *product : platform::Device::hardwareMachine();
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(UIDeviceHardware::platform(), expected);
  EXPECT_EQ(UIDeviceHardware::platformType(), UIDeviceHardware::platformTypeForIdentifier(expected));
}

// The helpers write and read the history file directly, without the function under test, so a
// mistake there cannot hide itself.
class BuildHistoryTest : public platform::testing::TempRootTest {
 protected:
  std::string path() { return root_ + "/Documents/" + kVersionHistoryFileName; }
  void store(const Builds& builds, platform::PropertyListSerialization::Format format =
                                        platform::PropertyListSerialization::Format::XML) {
    auto array = platform::marr();
    for (const auto& b : builds) array->addObject(platform::str(b));
    auto data = platform::PropertyListSerialization::dataWithPropertyList(array, format);
    // A test may call this more than once, so creating a folder that already exists has to succeed
    // too.
    ASSERT_TRUE(fs::createDirectory(root_ + "/Documents"));
    ASSERT_TRUE(fs::writeFile(path(), std::string(data->bytes().begin(), data->bytes().end())));
  }
  // A missing file and a root that is not an array both give an empty list. Elements must be
  // strings, as store() writes them, because the cast result is used unchecked.
  Builds stored() {
    auto bytes = fs::readFile(path(), {.maxBytes = 1 << 30});
    if (!bytes) return {};
    Builds out;
    auto array = platform::cast<platform::Array>(platform::PropertyListSerialization::propertyListWithData(*bytes));
    for (const auto& e : array ? array->objects() : std::vector<platform::Id>{}) {
      out.push_back(platform::cast<platform::String>(e)->utf8());
    }
    return out;
  }
};

TEST_F(BuildHistoryTest, NewestFirstAtMostFive) {
  store({"B2", "B1"});
  EXPECT_EQ(KVUpdateBuildNumberHistory(path(), "B3"), (Builds{"B3", "B2", "B1"}));
  EXPECT_EQ(stored(), (Builds{"B3", "B2", "B1"}));

  store({"6", "5", "4", "3", "2", "1"});
  // Six stored builds plus the new one make seven; the two oldest, "2" and "1", fall off to leave
  // five.
  EXPECT_EQ(KVUpdateBuildNumberHistory(path(), "7"), (Builds{"7", "6", "5", "4", "3"}));
  EXPECT_EQ(stored(), (Builds{"7", "6", "5", "4", "3"}));

  // No file (and no Documents directory yet): the history is the current build, and is stored.
  ASSERT_TRUE(fs::removeItem(root_ + "/Documents"));
  EXPECT_EQ(KVUpdateBuildNumberHistory(path(), "B1"), (Builds{"B1"}));
  // Reading the list back also proves that the update created the missing Documents folder.
  EXPECT_EQ(stored(), (Builds{"B1"}));

  // A corrupt file reads as no history and is replaced.
  ASSERT_TRUE(fs::writeFile(path(), "not a plist"));
  EXPECT_EQ(KVUpdateBuildNumberHistory(path(), "B2"), (Builds{"B2"}));
}

TEST_F(BuildHistoryTest, CurrentBuildAlreadyFirstWritesNothing) {
  // Seeding in binary makes a rewrite visible: the same builds saved as XML would have different
  // bytes.
  store({"B2", "B1"}, platform::PropertyListSerialization::Format::Binary);
  auto before = fs::readFile(path(), {.maxBytes = 1 << 30});
  EXPECT_EQ(KVUpdateBuildNumberHistory(path(), "B2"), (Builds{"B2", "B1"}));
  EXPECT_EQ(fs::readFile(path(), {.maxBytes = 1 << 30}), before);  // still the binary form: not rewritten
}

TEST_F(BuildHistoryTest, FillsTheBuildAndDeviceDictionary) {
  // Main bundle with a build number and identifier; the container's Documents holds B2, B1.
  auto info = platform::PropertyListSerialization::dataWithPropertyList(
      platform::dict({{"CFBundleVersion", "B3"}, {"CFBundleIdentifier", "com.example.app.Pushmend"}}),
      platform::PropertyListSerialization::Format::XML);
  ASSERT_TRUE(fs::writeFile(root_ + "/Test.app/Info.plist", std::string(info->bytes().begin(), info->bytes().end())));
  platform::Bundle::setMainBundlePath(root_ + "/Test.app");
  auto documents = fs::searchPathForDirectoriesInDomains(fs::SearchPathDirectory::Documents);
  ASSERT_EQ(documents.size(), 1u);
  std::string historyFile = fs::appendPathComponent(documents[0], kVersionHistoryFileName);
  store({"B2", "B1"});
  ASSERT_TRUE(fs::createDirectory(documents[0]));
  // Puts the seeded list where the search path leads. The source is read whole before writing
  // starts, so this works even if both paths name one file.
  ASSERT_TRUE(fs::writeFile(historyFile, *fs::readFile(path(), {.maxBytes = 1 << 30})));

  platform::Device::setModel("iPad");
  platform::Locale::setCurrentLocaleIdentifier("fr_FR");
  auto dictionary = platform::MutableDictionary::make();
  KVFillBuildAndDeviceInfo(nullptr, *dictionary);
  // The overrides are cleared as soon as the dictionary is filled, so that later tests see the
  // host's own model and locale.
  platform::Device::setModel(std::nullopt);
  platform::Locale::setCurrentLocaleIdentifier(std::nullopt);

  auto text = [&](const char* key) {
    auto value = platform::cast<platform::String>(dictionary->objectForKey(key));
    return value ? value->utf8() : std::string("<none>");
  };
  EXPECT_EQ(text("branch_name"), "dev");
  // The file held only B2 and B1; filling the dictionary put the bundle's own B3 in front.
  EXPECT_EQ(text("build_number_history"), "B3, B2, B1");
  EXPECT_EQ(text("bundle_id"), "com.example.app.Pushmend");
  EXPECT_EQ(text("m_target_sdk_version"), "18.4.0");
  EXPECT_EQ(text("device"), "iPad");
  EXPECT_EQ(text("device_model"), "iPad");
  EXPECT_EQ(text("device_platform"), UIDeviceHardware::platform());
  EXPECT_EQ(text("locale"), "fr_FR");
  EXPECT_EQ(text("ios_version"), platform::Device::systemVersion());
  auto osBuild = KVOperatingSystemBuild();
  EXPECT_EQ(text("ios_build_number"), osBuild.value_or("<none>"));
  EXPECT_EQ(text("m_os_build_version"), osBuild.value_or("<none>"));
  // Without a system build both keys that carry it must be left out, taking the count from 11 to
  // 9. The exact count also catches any extra key.
  EXPECT_EQ(dictionary->count(), osBuild ? 11u : 9u);
  EXPECT_EQ(KVBundleVersionString(), "B3");
}

TEST(DeviceInfo, UserAgentObserverPostsUnlessSuppressed) {
  std::vector<platform::Ref<platform::Dictionary>> seen;
  int posts = 0;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      KORUWKWVUAUDObsrvr::kNotificationName, nullptr, nullptr, [&](const platform::Notification& n) {
        ++posts;
        seen.push_back(n.userInfo);
      });
  platform::Ref<platform::String> stored = platform::str("Agent/1.0");
  // The lambda reads the local by reference, so assigning `stored` later changes what the observer
  // sees on its next call.
  KORUWKWVUAUDObsrvr observer([&] { return stored; });

  observer.observeValueForKeyPath("UserAgent", nullptr, nullptr, nullptr);
  {
    // Suppression lasts for the life of this object, so the closing brace lifts it before the next
    // call.
    KORUWKWVUAUDObsrvr::SuppressionScope suppress;
    observer.observeValueForKeyPath("UserAgent", nullptr, nullptr, nullptr);
  }
  stored = nullptr;
  observer.observeValueForKeyPath("UserAgent", nullptr, nullptr, nullptr);
  // The default center outlives this test, and the block refers to its locals, so it must be
  // removed before they go.
  platform::NotificationCenter::defaultCenter().removeObserver(token);

  // Three calls give two posts, the suppressed one being dropped. The assertion also protects the
  // indexing below. With no stored agent a notification is still posted, but without user info.
  ASSERT_EQ(posts, 2);
  ASSERT_TRUE(seen[0]);
  EXPECT_TRUE(seen[0]->isEqual(*platform::dict({{"UserAgent", "Agent/1.0"}})));
  EXPECT_FALSE(seen[1]);
}

}  // namespace
}  // namespace foundation
