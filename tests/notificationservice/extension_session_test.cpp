// The extension session against a host app laid out as on the phone ("Lumora.app" holding
// "PlugIns/Pushmend.appex"), its keychain item in the platform keychain and its login and session
// identifiers in the app group's defaults. The first load runs when the test drains the main queue.
#include "notificationservice/extension_session.h"

#include <gtest/gtest.h>

#include "foundation/host_app_identity.h"
#include "platform/app/container.h"
#include "platform/app/temp_root.h"
#include "platform/dispatch/queue.h"
#include "platform/files/file_system.h"

namespace {

constexpr const char* kToken = "EAAtokenSECRET123";

// `extra` goes into the dict as it is, so it has to be whole key and value elements; nothing here
// escapes either argument.
std::string infoPlist(const std::string& identifier, const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" + identifier + "</string>" + extra + "</dict></plist>\n";
}

class ExtensionSessionTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    const std::string app = root_ + "/Lumora.app";
    const std::string extension = app + "/PlugIns/Pushmend.appex";
    // One call makes the whole nested path, so Lumora.app already exists when its own Info.plist
    // is written next.
    ASSERT_TRUE(platform::fs::createDirectory(extension));
    ASSERT_TRUE(platform::fs::writeFile(app + "/Info.plist", infoPlist("com.example.lumora")));
    ASSERT_TRUE(platform::fs::writeFile(
        extension + "/Info.plist",
        infoPlist("com.example.lumora.Pushmend", "<key>KVKeychainAccessGroup</key><string>TEAM.shared</string>")));
    // The process poses as the extension, not as the host app around it. Both property lists are
    // in place by now, so whatever reads the bundle from here on finds them.
    platform::Bundle::setMainBundlePath(extension);
    // The group's identifier is fixed once per process (by whichever test asks first).
    auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyApp);
    ASSERT_TRUE(group);
    // Opened by the identifier the group reports, not by a literal, because an earlier test in the
    // same process may have fixed it.
    defaults_ = platform::UserDefaults::suite(group->identifier());
  }
  void TearDown() override {
    // The lock belongs to the process, not to the fixture. A test that stops at a failed ASSERT
    // while locked would otherwise leave the keychain locked for the next one.
    platform::keychain::setDeviceLocked(false);
    TempRootTest::TearDown();
  }

  // The host app's session item, as the host app writes it.
  void saveHostItem(platform::Ref<platform::Dictionary> generic, std::optional<std::string> secret = std::nullopt,
                    std::optional<std::string> account = std::nullopt) {
    std::optional<platform::keychain::SecretBytes> value;
    if (secret) value = platform::keychain::SecretBytes(*secret);
    // The access group is the one SetUp puts under KVKeychainAccessGroup in the extension's
    // Info.plist; with another group here the two sides would not share the item.
    KVKeychainItemController host("com.example.lumora.graph", "TEAM.shared", std::nullopt);
    auto item = std::make_shared<KVKeychainItem>("com.example.lumora.graph", account, std::move(value), nullptr,
                                                 std::move(generic));
    platform::Ref<platform::Error> error;
    // A failed ASSERT leaves only this helper, so the calling test still runs on after the failure
    // is recorded.
    ASSERT_TRUE(host.saveItem(item, &error));
  }
  void publishLogin(const char* login, const char* session) {
    defaults_->setString(login, "KVLoginUUID");
    defaults_->setString(session, "KVSessionUUID");
  }
  // Creates the session and runs its first load, so the item, the published identifiers and the
  // lock state have to be set up before the call. It checks with EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::shared_ptr<KVExtensionSession> startedSession() {
    auto session = KVExtensionSession::create();
    EXPECT_EQ(session->state(), KVExtensionSession::State::unknown);  // loads on the main queue
    platform::dispatch::drainMainQueue();
    return session;
  }

  // The app group's suite, through which tests play the host app's part from inside this process.
  platform::Ref<platform::UserDefaults> defaults_;
};

// An item with all four values the tests ask about. Its login "L1" pairs with publishLogin("L1",
// ...).
platform::Ref<platform::Dictionary> fullGeneric() {
  return platform::dict({{"KVActiveProfileAccessToken", kToken},
                         {"KVLoginUUID", "L1"},
                         {"KVActiveProfileKVID", "42"},
                         {"KVAnalyticsClaim", "claim-7"}});
}

TEST_F(ExtensionSessionTest, LoadsTheHostAppsLoggedInAccount) {
  saveHostItem(fullGeneric());
  publishLogin("L1", "S1");
  auto session = startedSession();
  EXPECT_EQ(session->state(), KVExtensionSession::State::loggedIn);
  EXPECT_EQ(session->userID(), "42");
  EXPECT_EQ(session->analyticsClaim(), "claim-7");
  const std::string description = session->description();
  EXPECT_EQ(description.find(kToken), std::string::npos) << description;
  // The token's absence alone would also pass if the description left the field out; this shows
  // that the field is there and masked.
  EXPECT_NE(description.find("accessToken = <redacted>"), std::string::npos) << description;
  EXPECT_NE(description.find("userID = 42"), std::string::npos) << description;
}

TEST_F(ExtensionSessionTest, LockedKeychainGivesTheLockedStateAndNoUser) {
  saveHostItem(fullGeneric());
  publishLogin("L1", "S1");
  // Locked only after the item is saved, so the session's first load is what meets the lock.
  platform::keychain::setDeviceLocked(true);
  auto session = startedSession();
  EXPECT_EQ(session->state(), KVExtensionSession::State::keychainLocked);
  EXPECT_EQ(session->userID(), std::nullopt);  // tries again, still locked
  EXPECT_EQ(session->state(), KVExtensionSession::State::keychainLocked);
  platform::keychain::setDeviceLocked(false);
  EXPECT_EQ(session->userID(), "42");  // unlocked: the next question loads
}

TEST_F(ExtensionSessionTest, HostAppLogoutClearsTheTokenAtTheNextQuestion) {
  saveHostItem(fullGeneric());
  publishLogin("L1", "S1");
  auto session = startedSession();
  ASSERT_EQ(session->userID(), "42");
  // Only the login identifier goes: "S1" and the keychain item with its token stay, so the
  // logged-out state comes from the missing login alone.
  defaults_->removeObjectForKey("KVLoginUUID");
  EXPECT_EQ(session->userID(), std::nullopt);
  EXPECT_EQ(session->state(), KVExtensionSession::State::loggedOut);
  EXPECT_EQ(session->description().find(kToken), std::string::npos);
}

// The host app is another process: its change reaches this one only through the suite's file.
TEST_F(ExtensionSessionTest, HostAppChangeWrittenByAnotherProcessIsSeenAtTheNextQuestion) {
  saveHostItem(fullGeneric());
  publishLogin("L1", "S1");
  auto session = startedSession();
  ASSERT_EQ(session->analyticsClaim(), "claim-7");
  auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyApp);
  const std::string file = *platform::Container::containerPathForGroup(group->identifier()) +
                           "/Library/Preferences/" + group->identifier() + ".plist";
  // Gives the text of the whole suite, so a write replaces both keys at once. Inside the lambda
  // `session` is the identifier text, not the session object outside.
  const auto suiteWith = [](const char* session) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>KVLoginUUID</key><string>L1</string><key>KVSessionUUID</key><string>" +
           std::string(session) + "</string></dict></plist>\n";
  };
  ASSERT_TRUE(platform::fs::writeFile(file, suiteWith("S1")));  // same identifiers: still held
  EXPECT_EQ(session->userID(), "42");
  ASSERT_TRUE(platform::fs::writeFile(file, suiteWith("S2")));  // a new session of the same login
  EXPECT_EQ(session->analyticsClaim(), "claim-7");            // loaded again from the item
  // The keychain item has not changed, so the claim reads the same before and after; the new
  // identifier in the description is what shows that "S2" was picked up.
  EXPECT_NE(session->description().find("sessionUUID = S2"), std::string::npos) << session->description();
  ASSERT_TRUE(platform::fs::writeFile(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n"));
  EXPECT_EQ(session->userID(), std::nullopt);  // logged out in the host app
  EXPECT_EQ(session->state(), KVExtensionSession::State::loggedOut);
}

TEST_F(ExtensionSessionTest, AccountSwitchInTheHostAppLoadsTheNewAccount) {
  saveHostItem(fullGeneric());
  publishLogin("L1", "S1");
  auto session = startedSession();
  ASSERT_EQ(session->userID(), "42");
  // This item has no KVAnalyticsClaim, so the nullopt expected below proves that "claim-7" from
  // the first account is not carried over.
  saveHostItem(platform::dict({{"KVActiveProfileAccessToken", "other"}, {"KVLoginUUID", "L2"}, {"KVActiveProfileKVID", "77"}}));
  publishLogin("L2", "S2");
  EXPECT_EQ(session->userID(), "77");
  EXPECT_EQ(session->analyticsClaim(), std::nullopt);
  EXPECT_EQ(session->state(), KVExtensionSession::State::loggedIn);
}

// What the keychain item must hold for a token, case by case.
TEST_F(ExtensionSessionTest, ItemContentsDecideWhetherATokenIsHeld) {
  // An empty `expectedUser` also stands for the state: the loop then expects unknown instead of
  // loggedIn.
  struct Case {
    const char* name;
    platform::Ref<platform::Dictionary> generic;
    std::optional<std::string> secret;
    std::optional<std::string> account;
    std::optional<std::string> expectedUser;
  };
  // In the first case the generic data has neither token nor user, so the secret value serves as
  // the token and account "9" as the user. The last case has a secret and account "5" as well, but
  // without generic data there is no login UUID, so no user is given.
  const Case cases[] = {
      {"secret value stands in for the generic token", platform::dict({{"KVLoginUUID", "L1"}}), kToken, "9", "9"},
      {"no login UUID: no token", platform::dict({{"KVActiveProfileAccessToken", kToken}, {"KVActiveProfileKVID", "42"}}),
       std::nullopt, std::nullopt, std::nullopt},
      {"no access token at all", platform::dict({{"KVLoginUUID", "L1"}, {"KVActiveProfileKVID", "42"}}), std::nullopt,
       std::nullopt, std::nullopt},
      {"no generic data", nullptr, kToken, "5", std::nullopt},
  };
  // Published once for all cases, so the item is the only thing that differs between them.
  publishLogin("L1", "S1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only an I/O error stops the test, since on the first pass there is no saved item to remove
    // yet.
    ASSERT_NE(platform::keychain::remove("TEAM.shared", {}), platform::keychain::errSecIO);  // a fresh start
    saveHostItem(c.generic, c.secret, c.account);
    auto session = startedSession();
    EXPECT_EQ(session->userID(), c.expectedUser);
    // Without a token the state is unknown, not loggedOut: the login is still published in the
    // defaults, unlike in the logout tests.
    EXPECT_EQ(session->state(), c.expectedUser ? KVExtensionSession::State::loggedIn : KVExtensionSession::State::unknown);
  }
}

TEST_F(ExtensionSessionTest, KeychainItemDescriptionRedactsItsSecrets) {
  // The token is in the item twice, as the secret value and under KVActiveProfileAccessToken in
  // the generic data, so the search below fails if either place shows it. The item is described
  // without ever being saved.
  KVKeychainItem item("svc", "42", platform::keychain::SecretBytes(kToken), nullptr, fullGeneric());
  const std::string description = item.description();
  EXPECT_EQ(description.find(kToken), std::string::npos) << description;
  EXPECT_NE(description.find("secretValue: <redacted>"), std::string::npos) << description;
  EXPECT_NE(description.find("claim-7"), std::string::npos) << description;  // other values shown
}

}  // namespace
