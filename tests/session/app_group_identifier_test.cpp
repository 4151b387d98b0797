/*
 * Checks how the app group is derived from the main bundle's CFBundleIdentifier, by writing small
 * .appex bundles under a temporary root and pointing the main bundle at each in turn.
 */
#include "session/app_group_identifier.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/app/temp_root.h"
#include "platform/formats/property_list.h"

namespace {

class AppGroupIdentifierTest : public platform::testing::TempRootTest {
 protected:
  // A failed ASSERT returns from this helper only; the test goes on with the previous main bundle
  // still set.
  void useBundleIdentifier(const std::string& identifier) {
    std::string path = root_ + "/" + identifier + ".appex";
    ASSERT_TRUE(platform::fs::createDirectory(path));
    auto plist = platform::PropertyListSerialization::dataWithPropertyList(
        platform::dict({{"CFBundleIdentifier", identifier}}), platform::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(plist);
    ASSERT_TRUE(platform::fs::writeFile(path + "/Info.plist",
                                        std::string(plist->bytes().begin(), plist->bytes().end())));
    platform::Bundle::setMainBundlePath(path);
  }
};

TEST_F(AppGroupIdentifierTest, DerivesTheHostApplicationsGroup) {
  EXPECT_EQ(mainAppGroupIdentifier(), "");  // no Info.plist: no group
  useBundleIdentifier("com.example.lumora.Pushmend");
  EXPECT_EQ(mainAppGroupIdentifier(), "group.com.example.lumora");
  useBundleIdentifier("com.example.lumora");
  EXPECT_EQ(mainAppGroupIdentifier(), "group.com.example.lumora");
  // Only the four-part identifier lost its last part; cutting one here would give group.com.
  useBundleIdentifier("com.example");
  EXPECT_EQ(mainAppGroupIdentifier(), "group.com.example");
}

}  // namespace
