// Fixtures of the access-library tests: a fresh container (and so a fresh keychain) per test, a
// main bundle of the test's choosing, a configuration and an access-control provider whose
// answers the test sets, and helpers that run an operation and wait for its completion on the
// main queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/application.h"
#include "platform/dispatch/queue.h"
#include "platform/formats/property_list.h"
#include "platform/keychain/keychain.h"
#include "session/accesslibrary/access_library.h"
#include "tests/platform/app/temp_root.h"
#include "tests/session/accesslibrary/recording_event_logger.h"

namespace accesslibrary_test {

namespace kc = platform::keychain;

// Each override returns its field's present value, so a test may change a field after handing the
// config over, and the next call of that override gives the new answer.
class TestConfig final : public FXAccessLibraryConfig {
 public:
  // One recorder for the life of the config: accessLibraryLogger() hands out this same object, so
  // a test reads here what was logged through it.
  std::shared_ptr<RecordingEventLogger> events = std::make_shared<RecordingEventLogger>();
  // Independent of the main bundle: useBundle() does not change it, so a test posing as another
  // app has to set this as well.
  int64_t actor = FXAppSourceLumora;
  bool removeAppInstallRule = false;
  bool migrate = false;

  [[nodiscard]] std::shared_ptr<FXAccessLibraryEventLogger> accessLibraryLogger() const override { return events; }
  [[nodiscard]] bool shouldRemoveAppInstallRule() const override { return removeAppInstallRule; }
  [[nodiscard]] int64_t currentActorApp() const override { return actor; }
  [[nodiscard]] bool shouldRunAccessibilityMigration() const override { return migrate; }
};

class TestAccessControl final : public FXAccessControlProviding {
 public:
  bool allow = true;
  // Empty by default, so restrictionsForCallerName() answers nullopt until a test sets it,
  // whatever `allow` says.
  std::optional<FXAccessRestrictions> restrictions;
  // Holds the (caller, capability, context) of each shouldAllowCallerName() call in order. Refused
  // calls are included, because the entry is added before `allow` is returned;
  // restrictionsForCallerName() adds nothing.
  std::vector<std::tuple<std::string, int64_t, std::string>> asked;

  bool shouldAllowCallerName(const std::string& caller, int64_t capability, const std::string& context) override {
    asked.emplace_back(caller, capability, context);
    return allow;
  }
  std::optional<FXAccessRestrictions> restrictionsForCallerName(const std::string&, int64_t, const std::string&) override {
    return restrictions;
  }
};

// Hands out the same provider on each call, so answers set on `provider` reach code that already
// holds it.
class TestAccessControlConfig final : public FXAccessControlConfig {
 public:
  std::shared_ptr<TestAccessControl> provider = std::make_shared<TestAccessControl>();
  [[nodiscard]] std::shared_ptr<FXAccessControlProviding> accessControl() const override { return provider; }
};

class AccessLibraryTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // Has to follow the base SetUp: useBundle() writes under root_, which belongs to the base
    // fixture.
    useBundle("com.dravik.lumora");
  }
  void TearDown() override {
    // The injector, lock state, application state and environment variable outlive the fixture
    // object, so each is put back here; otherwise one test's setting would leak into the next in
    // the same process.
    kc::setFaultInjector(nullptr);
    kc::setLockState(std::nullopt);
    platform::Application::shared().setApplicationState(platform::ApplicationState::Active);
    ::unsetenv(platform::kInstalledURLSchemesEnvironmentVariable);
    TempRootTest::TearDown();
  }

  /// Makes the main bundle one with this identifier (and these extra Info.plist entries).
  void useBundle(const std::string& identifier,
                 const platform::Ref<platform::Dictionary>& extra = platform::Dictionary::make()) {
    auto info = platform::MutableDictionary::make();
    info->setObject(platform::str(identifier), "CFBundleIdentifier");
    // Added after the identifier, so a CFBundleIdentifier in `extra` replaces the argument.
    info->addEntriesFromDictionary(*extra);
    auto plist = platform::PropertyListSerialization::dataWithPropertyList(
        info, platform::PropertyListSerialization::Format::XML);
    // The plist is written before the bundle path is set. If the write fails, the assertion leaves
    // this function at once and the main bundle path stays as it was.
    ASSERT_TRUE(platform::fs::writeFile(root_ + "/Test.app/Info.plist",
                                        std::string(plist->bytes().begin(), plist->bytes().end())));
    platform::Bundle::setMainBundlePath(root_ + "/Test.app");
  }

  // Takes `done` by reference because the completion sets it while the main queue runs here; a
  // copy would stay false until the time limit. A failed assertion returns only from this
  // function, so the calling helper still goes on to return its initial, empty result.
  static void waitFor(const bool& done) {
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return done; }, 20'000'000'000ull));
  }

  // Returns the error handed to the completion; null means none was reported.
  static platform::Ref<platform::Error> save(FXAccessLibrary& library, const platform::Ref<FXSaveRequest>& request) {
    bool done = false;
    platform::Ref<platform::Error> result;
    library.save(request, [&](const platform::Ref<platform::Error>& error) {
      result = error;
      done = true;
    });
    waitFor(done);
    return result;
  }

  /// Saves `token` as the account of `user` for the apps and kinds given.
  static platform::Ref<platform::Error> saveAccount(FXAccessLibrary& library, int64_t apps, int64_t credentials,
                                                    const std::optional<std::string>& user, const std::string& token) {
    auto query = std::make_shared<FXAccountRequestQuery>(apps, credentials, user);
    // The block captures `token` by value, so it does not depend on the caller's string still
    // existing when it runs.
    return save(library, std::make_shared<FXSaveRequest>(
                             query,
                             [token](const platform::Id& current) -> platform::Id {
                               // Edits the current item in place and returns it. If the value is
                               // not an account item the cast gives null, and the block returns
                               // null.
                               auto item = platform::cast<FXAccountItem>(current);
                               if (item) item->setAuthToken(kc::SecretBytes(token));
                               return item;
                             },
                             std::string("test")));
  }

  // Joins the completion's two arguments in one result, so a test can check items and errors from
  // the same fetch together.
  static FXFetchRequestResult fetch(FXAccessLibrary& library, const platform::Ref<FXFetchRequest>& request) {
    bool done = false;
    FXFetchRequestResult result;
    library.fetch(request, [&](const std::vector<platform::Ref<FXItem>>& items, const FXErrors& errors) {
      result = {items, errors};
      done = true;
    });
    waitFor(done);
    return result;
  }

  static FXFetchRequestResult fetchAccounts(FXAccessLibrary& library, int64_t apps, int64_t credentials,
                                            const std::string& caller = "tests") {
    return fetch(library, std::make_shared<FXFetchRequest>(std::make_shared<FXAccountRequestQuery>(apps, credentials),
                                                           caller, "context"));
  }

  // An empty list means that the completion reported no errors.
  static FXErrors remove(FXAccessLibrary& library, const platform::Ref<FXRequestQuery>& query) {
    bool done = false;
    FXErrors result;
    library.remove(std::make_shared<FXRemoveRequest>(query, std::string("test")), [&](const FXErrors& errors) {
      result = errors;
      done = true;
    });
    waitFor(done);
    return result;
  }

  /// Every generic-password item of the family group, as (service, account) pairs.
  static std::vector<std::pair<std::string, std::string>> familyItems() {
    auto query = keychainQueryForService(std::nullopt, std::nullopt, FXKeychainQueryMode::read, FXFamilyAccessGroup(),
                                         false);
    platform::Id result;
    std::vector<std::pair<std::string, std::string>> out;
    // Any status but success gives an empty list: a group with no items looks the same here as a
    // locked keychain or an injected fault.
    if (kc::SecItemCopyMatching(*query, &result) != kc::errSecSuccess) return out;
    auto items = platform::cast<platform::Array>(result);
    for (size_t i = 0; items && i < items->count(); ++i) {
      auto item = platform::cast<platform::Dictionary>(items->objectAtIndex(i));
      // Either attribute may be stored as data or as a string. One that is missing or cannot be
      // converted becomes "", so each item still yields a pair.
      out.emplace_back(FXStringFromDataOrString(item->objectForKey(kc::kSecAttrService)).value_or(""),
                       FXStringFromDataOrString(item->objectForKey(kc::kSecAttrAccount)).value_or(""));
    }
    return out;
  }
};

// Keeps order and duplicates, so a test can compare the whole list with a literal one.
inline std::vector<int64_t> codes(const FXErrors& errors) {
  std::vector<int64_t> out;
  for (const auto& error : errors) out.push_back(error->code());
  return out;
}

// Skips items that are not accounts but keeps accounts without a user ID as "". An account "7",
// some other item and an account with no ID give {"7", ""}, so the result can be shorter than
// `items`.
inline std::vector<std::string> userIDs(const std::vector<platform::Ref<FXItem>>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (auto account = platform::cast<FXAccountItem>(item)) out.push_back(account->userID().value_or(""));
  }
  return out;
}

}  // namespace accesslibrary_test
