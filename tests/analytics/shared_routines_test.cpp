// Small shared routines: version text, app-group containers, the nil UUID and the background
// upload of a file.
#include "analytics/shared_routines.h"

#include <gtest/gtest.h>

#include "foundation/host_app_identity.h"
#include "platform/app/temp_root.h"
#include "platform/files/file_system.h"
#include "platform/process/process_info.h"

namespace {

TEST(SharedRoutines, OperatingSystemVersionTextLeavesOutAZeroPatch) {
  // Only a zero patch is dropped. A zero minor stays, as in 17.0 and 16.0.1, and parts of two
  // digits are written whole.
  const struct {
    long long major, minor, patch;
    const char* expected;
  } cases[] = {
      {17, 0, 0, "17.0"}, {16, 4, 1, "16.4.1"}, {16, 0, 1, "16.0.1"}, {18, 2, 0, "18.2"}, {9, 10, 11, "9.10.11"},
  };
  for (const auto& c : cases) EXPECT_EQ(KVOperatingSystemVersionTextOf(c.major, c.minor, c.patch), c.expected);
}

TEST(SharedRoutines, VersionBelow17FollowsTheSystem) {
  // The version is process-wide state, so it is saved here and put back at the end. The checks in
  // between are EXPECTs, which do not return early and so cannot skip the restore.
  const platform::OperatingSystemVersion before = platform::ProcessInfo::operatingSystemVersion();
  platform::ProcessInfo::setOperatingSystemVersion({16, 4, 1});
  EXPECT_TRUE(KVIsSystemVersionBelow17());
  KVInstallWebViewUserAgentObserver();  // nothing to install, on any version
  platform::ProcessInfo::setOperatingSystemVersion({17, 0, 0});
  EXPECT_FALSE(KVIsSystemVersionBelow17());
  platform::ProcessInfo::setOperatingSystemVersion(before);
}

TEST(SharedRoutines, NilUUIDIsOneConstant) {
  ASSERT_TRUE(KVNilUUID());
  EXPECT_EQ(KVNilUUID()->utf8(), "00000000-0000-0000-0000-000000000000");
  // Compares pointers, not text: each call must hand out the same object, not an equal copy.
  EXPECT_EQ(KVNilUUID().get(), KVNilUUID().get());
}

class SharedRoutinesFiles : public platform::testing::TempRootTest {};

TEST_F(SharedRoutinesFiles, ContainerURLsExistOnlyForGroupsTheProcessCanHave) {
  auto url = KVAppGroupContainerURL("group.com.dravik.lumora");
  ASSERT_TRUE(url);
  // The trailing slash marks the URL as a directory, and it is kept when the URL is turned back
  // into a path.
  EXPECT_EQ(url->absoluteString(), "file://" + root_ + "/container/Shared/AppGroup/group.com.dravik.lumora/");
  EXPECT_EQ(platform::filePathOfURL(*url), root_ + "/container/Shared/AppGroup/group.com.dravik.lumora/");
  bool directory = false;
  // Asking for the URL is enough to make the directory exist; the test never creates it.
  EXPECT_TRUE(platform::fs::fileExists(root_ + "/container/Shared/AppGroup/group.com.dravik.lumora", &directory));
  EXPECT_TRUE(directory);
  // A group name must be a single path component. These would name the parent folder itself, climb
  // out of it or reach into a nested folder.
  for (const char* refused : {"", ".", "..", "../escape", "a/b"}) {
    EXPECT_FALSE(KVAppGroupContainerURL(refused)) << refused;
  }
  // 300 characters are more than the 255 bytes that common file systems allow for one name.
  EXPECT_FALSE(KVAppGroupContainerURL(std::string(300, 'g')));
  // A name with a space is a directory like any other; its URL is percent-encoded.
  auto spaced = KVAppGroupContainerURL("group with space");
  ASSERT_TRUE(spaced);
  EXPECT_NE(spaced->absoluteString().find("group%20with%20space/"), std::string::npos);
}

TEST_F(SharedRoutinesFiles, TheAppGroupIdentifiersAreFoundationsGroups) {
  // Both helpers turn a missing value into the same "<nil>" text, so a group absent on both sides
  // compares equal and nothing null is dereferenced.
  auto expected = [](const char* key, bool variant) -> std::string {
    auto group = foundation::KORUAppGroupIdentifierForKey(key, variant);
    return group ? group->identifier() : "<nil>";
  };
  auto text = [](const platform::Ref<platform::String>& s) { return s ? s->utf8() : std::string("<nil>"); };
  EXPECT_EQ(text(KORUAppGroupIdentifierApp()), expected("app", false));
  // The same "app" key gives two identifiers, told apart only by the variant flag.
  EXPECT_EQ(text(KORUAppGroupIdentifierAppVariant()), expected("app", true));
  EXPECT_EQ(text(KORUAppGroupIdentifierWorkApps()), expected("workApps", false));
  EXPECT_EQ(text(KORUAppGroupIdentifierMessagingStorage()), expected("messagingStorage", false));
  EXPECT_EQ(text(KORUAppGroupIdentifierDeveloperAccount()), expected("developerAccount", false));
}

// Follows the ownership of the body file: a successful start consumes it, before the task is
// resumed, so a caller cannot use the path again afterwards.
TEST_F(SharedRoutinesFiles, ABackgroundUploadTakesTheFileAndDeletesIt) {
  const std::string path = root_ + "/report.body";
  ASSERT_TRUE(platform::fs::writeNewFile(path, "body", nullptr, 0600));
  platform::URLRequest request;
  request.url = platform::URL::withString("https://upload.invalid/report");
  request.httpMethod = "POST";
  bool called = false;
  platform::Ref<platform::Error> error;
  auto task = KVStartBackgroundFileUpload(request, "file://" + path, [&](auto&, auto&, auto&) { called = true; }, &error);
  ASSERT_TRUE(task) << (error ? error->description() : "");
  EXPECT_FALSE(platform::fs::fileExists(path));  // the task holds the body
  EXPECT_FALSE(called);                          // not resumed: nothing sent yet

  // A file that is not there gives no task and says why.
  error = nullptr;
  // The first upload already took this file, so the same path now fails. The error was cleared
  // above, so a non-null value can only come from this call.
  EXPECT_FALSE(KVStartBackgroundFileUpload(request, path, nullptr, &error));
  EXPECT_TRUE(error);
  // A URL that names no local file neither.
  EXPECT_FALSE(KVStartBackgroundFileUpload(request, "https://host/file", nullptr, nullptr));
}

}  // namespace
