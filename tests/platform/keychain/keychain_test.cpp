// The keychain's group files: round trips, matching, the locked device, bad group names, damaged
// files and failed writes.
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/core/temp_root.h"

namespace platform::keychain {
namespace {

class KeychainTest : public platform::testing::TempRootTest {
 protected:
  void TearDown() override {
    setDeviceLocked(false);
    platform::testing::FailingOps::reset();
    TempRootTest::TearDown();
  }
  static GenericPasswordItem item(std::string service, std::optional<std::string> account, std::string secret) {
    GenericPasswordItem i;
    i.service = std::move(service);
    i.account = std::move(account);
    i.generic = R"({"k":"v"})";
    i.value = SecretBytes(secret);
    return i;
  }
  std::string groupPath(const std::string& group) const { return root_ + "/container/keychain/" + group; }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(KeychainTest, ItemsRoundTripInPrivateFilesPerGroup) {
  ASSERT_EQ(save("group.a", item("svc", "alice", "s1")), errSecSuccess);
  ASSERT_EQ(save("group.a", item("svc", std::nullopt, "s2")), errSecSuccess);
  ASSERT_EQ(save("group.a", item("svc", "alice", "s3")), errSecSuccess);  // same key: replaced
  EXPECT_EQ(modeOf(root_ + "/container/keychain"), 0700u);
  EXPECT_EQ(modeOf(groupPath("group.a")), 0600u);

  GenericPasswordItem found;
  ASSERT_EQ(copyMatching("group.a", {"svc", "alice"}, &found), errSecSuccess);
  EXPECT_EQ(found.value->view(), "s3");
  EXPECT_EQ(found.generic, R"({"k":"v"})");
  EXPECT_FALSE(found.accessible);
  ASSERT_EQ(copyMatching("group.a", {"svc", std::nullopt}, &found), errSecSuccess);  // any account
  EXPECT_EQ(found.account, "alice");  // first added
  ASSERT_EQ(copyMatching("group.a", {std::nullopt, std::nullopt}, &found), errSecSuccess);
  EXPECT_EQ(copyMatching("group.a", {"other", std::nullopt}, &found), errSecItemNotFound);
  EXPECT_EQ(copyMatching("group.b", {}, &found), errSecItemNotFound);  // groups are separate

  EXPECT_EQ(remove("group.a", {"svc", std::nullopt}), errSecSuccess);  // both items
  EXPECT_EQ(copyMatching("group.a", {}, &found), errSecItemNotFound);
  EXPECT_EQ(remove("group.a", {}), errSecItemNotFound);
}

TEST_F(KeychainTest, LockedDeviceRefusesEveryCall) {
  ASSERT_EQ(save("g", item("svc", "a", "s")), errSecSuccess);
  setDeviceLocked(true);
  GenericPasswordItem found;
  EXPECT_EQ(copyMatching("g", {}, &found), errSecInteractionNotAllowed);
  EXPECT_EQ(save("g", item("svc", "b", "s")), errSecInteractionNotAllowed);
  EXPECT_EQ(remove("g", {}), errSecInteractionNotAllowed);
  auto error = errorForStatus(errSecInteractionNotAllowed);
  EXPECT_EQ(error->domain(), "NSOSStatusErrorDomain");
  EXPECT_EQ(error->code(), -25308);
  setDeviceLocked(false);
  EXPECT_EQ(copyMatching("g", {"svc", "b"}, &found), errSecItemNotFound);
}

TEST_F(KeychainTest, GroupNamesThatAreNotOneFileNameAreRefused) {
  for (const char* group : {"", ".", "..", "../outside", "a/b"}) {
    EXPECT_EQ(save(group, item("svc", "a", "s")), errSecParam) << group;
    EXPECT_EQ(copyMatching(group, {}, nullptr), errSecParam) << group;
  }
  EXPECT_FALSE(fs::fileExists(root_ + "/container/outside"));
}

TEST_F(KeychainTest, DamagedFilesReadAsEmptyAndAreReplacedByTheNextWrite) {
  ASSERT_EQ(save("g", item("svc", "a", "secret")), errSecSuccess);
  const std::string good = *fs::readFile(groupPath("g"));
  const std::string damaged[] = {
      "",                                        // empty
      good.substr(0, 8),                         // shorter than the header
      good.substr(0, good.size() - 1),           // last field cut short
      good + "x",                                // trailing byte
      "KVKC\x02" + good.substr(5),               // unknown version
      "XXXX" + good.substr(4),                   // bad magic
      good.substr(0, 9) + "\x80" + good.substr(10),  // unknown presence bit
      std::string(good.substr(0, 5)) + "\xff\xff\xff\xff" + good.substr(9),  // count past the end
  };
  for (const std::string& bytes : damaged) {
    ASSERT_TRUE(fs::writeFile(groupPath("g"), bytes));
    GenericPasswordItem found;
    EXPECT_EQ(copyMatching("g", {}, &found), errSecItemNotFound);
    ASSERT_EQ(save("g", item("svc", "b", "new")), errSecSuccess);
    ASSERT_EQ(copyMatching("g", {}, &found), errSecSuccess);
    EXPECT_EQ(found.account, "b");
  }
}

TEST_F(KeychainTest, FailedWriteKeepsTheStoredItems) {
  ASSERT_EQ(save("g", item("svc", "a", "old")), errSecSuccess);
  platform::testing::FailingOps::renameFailAt = 0;
  setFileOpsForTesting(platform::testing::FailingOps::table());
  EXPECT_EQ(save("g", item("svc", "a", "new")), errSecIO);
  setFileOpsForTesting(nullptr);
  GenericPasswordItem found;
  ASSERT_EQ(copyMatching("g", {}, &found), errSecSuccess);
  EXPECT_EQ(found.value->view(), "old");
}

TEST(SecretBytesTest, MovedFromIsEmptyAndDescriptionIsRedacted) {
  SecretBytes secret("token-123");
  SecretBytes moved(std::move(secret));
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): cleared on purpose
  EXPECT_EQ(moved.view(), "token-123");
  EXPECT_STREQ(SecretBytes::description(), "<redacted>");
  std::string buffer = "token-123";
  clearBuffer(buffer);
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace platform::keychain
