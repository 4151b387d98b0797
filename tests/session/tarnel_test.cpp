// The debug-session configuration over a file of a fresh container: what a new instance restores,
// and the end-to-end switch of test runs. The command-line behaviour (file contents, the token kept
// out of files and logs, migration) is checked from outside in tests/tools/kvsession_tarnel_test.py.
#include "session/tarnel.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/app/temp_root.h"
#include "platform/formats/property_list.h"
#include "platform/keychain/keychain.h"

namespace {

class TarnelTest : public platform::testing::TempRootTest {
 protected:
  void writePlist(const std::string& path, const platform::Ref<platform::Dictionary>& contents) {
    auto data = platform::PropertyListSerialization::dataWithPropertyList(contents,
                                                                          platform::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(data);
    ASSERT_TRUE(platform::fs::writeFile(path, std::string(data->bytes().begin(), data->bytes().end())));
  }
  std::string path() const { return root_ + "/analytics/tarnelConfig.plist"; }
};

TEST_F(TarnelTest, ANewInstanceRestoresTheSessionAndItsToken) {
  {
    Tarnel first(path());
    EXPECT_FALSE(first.isSessionStarted());
    EXPECT_TRUE(first.shouldRequestDebugConfig());
    EXPECT_TRUE(first.startSessionWithToken("tok-1"));
    EXPECT_TRUE(first.enableRTUpload());
    first.setRequestDebugConfig(false);
  }
  Tarnel second(path());
  EXPECT_TRUE(second.isSessionStarted());
  EXPECT_TRUE(second.isRTUploadEnabled());
  EXPECT_EQ(second.getToken(), "tok-1");
  EXPECT_TRUE(second.shouldRequestDebugConfig());  // never stored
  EXPECT_TRUE(second.stopSession());
  EXPECT_FALSE(Tarnel(path()).getToken());
}

TEST_F(TarnelTest, AStopThatCouldNotRemoveTheTokenIsFinishedByTheNextProcess) {
  {
    Tarnel first(path());
    ASSERT_TRUE(first.startSessionWithToken("tok-2"));
    platform::keychain::setFaultInjector([](platform::keychain::Operation operation, const platform::Dictionary&) {
      return operation == platform::keychain::Operation::remove ? platform::keychain::errSecInteractionNotAllowed : 0;
    });
    EXPECT_FALSE(first.stopSession());  // the file says stopped, the keychain still has the token
    platform::keychain::setFaultInjector(nullptr);
  }
  EXPECT_FALSE(Tarnel(path()).getToken());
  platform::keychain::GenericPasswordItem item;
  EXPECT_EQ(platform::keychain::copyMatching(platform::keychain::defaultAccessGroup(),
                                             {kTarnelKeychainService, kTarnelKeychainAccount}, &item),
            platform::keychain::errSecItemNotFound);
}

// Two instances over one file, as two processes: each write changes its own flag and takes the
// other from the file as it is under the file's lock, never from what it read when it was made.
TEST_F(TarnelTest, AWriteKeepsTheFlagAnotherProcessSwitchedSince) {
  Tarnel first(path());
  Tarnel second(path());
  ASSERT_TRUE(first.enableRTUpload());
  ASSERT_TRUE(second.startSessionWithToken("token"));
  EXPECT_TRUE(second.isRTUploadEnabled());  // what it found is its own state now
  {
    Tarnel later(path());
    EXPECT_TRUE(later.isSessionStarted());
    EXPECT_TRUE(later.isRTUploadEnabled());
  }
  ASSERT_TRUE(first.disableRTUpload());  // its copy says stopped; the file says started
  EXPECT_TRUE(first.isSessionStarted());
  ASSERT_TRUE(second.stopSession());  // its copy says upload on; the file says off
  Tarnel later(path());
  EXPECT_FALSE(later.isSessionStarted());
  EXPECT_FALSE(later.isRTUploadEnabled());
  EXPECT_FALSE(later.getToken());
}

TEST_F(TarnelTest, AnUnreadableFileIsAStoppedSession) {
  ASSERT_TRUE(platform::fs::createDirectory(root_ + "/analytics"));
  ASSERT_TRUE(platform::fs::writeFile(path(), "not a property list"));
  Tarnel tarnel(path());
  EXPECT_FALSE(tarnel.isSessionStarted());
  EXPECT_FALSE(tarnel.isRTUploadEnabled());
  EXPECT_FALSE(tarnel.getToken());
}

// The test-run facts are read once per process, so the check runs in a new process (the death
// test's "threadsafe" style starts the test program anew) whose environment marks the run.
TEST_F(TarnelTest, EndToEndTestRunsAnswerYesWhateverTheFileSays) {
  writePlist(root_ + "/Test.app/Info.plist", platform::dict({{"KVTarnelEndToEndTestToken", "E2E_SETTING_TOKEN"}}));
  platform::Bundle::setMainBundlePath(root_ + "/Test.app");
  ASSERT_TRUE(platform::fs::createDirectory(root_ + "/analytics"));
  writePlist(path(), platform::dict({{"isSessionStarted", false}, {"isRTUploadEnabled", false}}));
  ::setenv("IS_TESTING", "1", 1);
  ::setenv("ENABLE_TARNEL", "true", 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Tarnel tarnel(path());
        bool ok = Tarnel::enableForEndToEndTest() && tarnel.isSessionStarted() && tarnel.isRTUploadEnabled() &&
                  tarnel.getToken() == "E2E_SETTING_TOKEN";
        ok = ok && tarnel.stopSession() && tarnel.disableRTUpload();
        ok = ok && tarnel.isSessionStarted() && tarnel.isRTUploadEnabled();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("IS_TESTING");
  ::unsetenv("ENABLE_TARNEL");
  // Outside a test run the same file is a stopped session.
  Tarnel plain(path());
  EXPECT_FALSE(plain.isSessionStarted());
  EXPECT_FALSE(plain.isRTUploadEnabled());
}

}  // namespace
