/*
 * Gives the product mutator tests a process setup of their own, and lets them set inputs and read
 * effects through shared storage. Before the first test, a global environment creates a scratch
 * container and bundle and notes where analytics events are stored. Each test starts from a
 * cleared suite and event store, writes accounts or session users to the group defaults, and runs
 * the mutator on content built by MutatorRun. Results come back two ways: the completion block
 * fills a mutex-guarded state, and logged events are parsed from the store's files once the
 * logger's queue has caught up.
 */
#include "notificationservice/product/product_test_support.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <algorithm>

#include "analytics/analytics_logging.h"
#include "analytics/file_event_store.h"
#include "apimodels/user/qm_user.h"
#include "notificationservice/product_mutator.h"
#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"
#include "platform/notifications/push_payload.h"
#include "session/app_group_identifier.h"
#include "session/device_defaults.h"
#include "session/session_data.h"
#include "tests/platform/files/scratch_directory.h"

namespace producttest {

namespace {

// Empty until Environment::SetUp fills it; eventsNamed reads it afterwards. The function-local
// static exists from the first call, whatever the order of static initialization.
std::string& eventStoreRoot() {
  static std::string path;
  return path;
}

// gtest runs this SetUp once, before the first test's own SetUp. The order inside matters: the
// container root and a bundle with its Info.plist are in place before the store root is asked for.
class Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    scratch_.emplace("kv-product-test-");
    root_ = scratch_->path();
    ASSERT_FALSE(root_.empty());
    platform::Container::setRootPath(root_ + "/container");
    const std::string bundle = root_ + "/com.dravik.lumora.Pushmend.appex";
    ASSERT_TRUE(platform::fs::createDirectory(bundle));
    auto plist = platform::PropertyListSerialization::dataWithPropertyList(
        platform::dict({{"CFBundleIdentifier", "com.dravik.lumora.Pushmend"}}),
        platform::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(platform::fs::writeFile(bundle + "/Info.plist", std::string(plist->bytes().begin(), plist->bytes().end())));
    platform::Bundle::setMainBundlePath(bundle);
    eventStoreRoot() = KVAnalyticsForExtensions::defaultStoreRoot();
    ASSERT_FALSE(eventStoreRoot().empty());
  }
  void TearDown() override { scratch_.reset(); }

 private:
  // Optional so that the directory is created in SetUp and not while statics are being
  // initialized, and is released in TearDown, before the environment object itself goes.
  std::optional<platform::testing::ScratchDirectory> scratch_;
  std::string root_;
};

// The variable exists only for its initializer, which registers the environment before main runs
// the tests. gtest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

platform::Ref<platform::UserDefaults> groupDefaults() { return platform::UserDefaults::suite(mainAppGroupIdentifier()); }

// An empty vector stores an empty array; it does not remove the key.
void setLoggedInUserPKs(const std::vector<std::string>& pks) {
  auto array = std::make_shared<platform::MutableArray>();
  for (const auto& pk : pks) array->addObject(platform::str(pk));
  groupDefaults()->setObject(array, kLoggedInUserPKKey);
}

// A failed ASSERT leaves only this helper. The test is marked as failed, but its body carries on.
void setSessionUsers(const std::vector<std::string>& pks) {
  std::vector<platform::Ref<QMUserProviding>> users;
  for (const auto& pk : pks) users.push_back(std::make_shared<QMUser>(pk));
  ASSERT_TRUE(writeSessionData(groupDefaults(), QMSessionData(users), nullptr, 1));
}

// The payloads ("extra") of the stored events named `name`, in the store's folders and files.
void collectEvents(const std::string& directory, const std::string& name,
                   std::vector<platform::Ref<platform::Dictionary>>& out) {
  // A folder that cannot be listed, such as a store nothing was written to yet, counts as having
  // no events.
  auto entries = platform::fs::contentsOfDirectory(directory);
  if (!entries) return;
  // Sorting makes the result order follow the entry names and not whatever order the file system
  // lists them in.
  std::sort(entries->begin(), entries->end());
  for (const std::string& entry : *entries) {
    const std::string path = platform::fs::appendPathComponent(directory, entry);
    bool isDirectory = false;
    if (platform::fs::fileExists(path, &isDirectory) && isDirectory) {
      collectEvents(path, name, out);
      continue;
    }
    if (!KVAnalyticsIsEventFileName(entry)) continue;
    auto bytes = platform::fs::readFile(path, {.maxBytes = 1 << 30});
    auto event = bytes ? platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(*bytes, 0, nullptr))
                       : nullptr;
    if (!event) continue;
    auto eventName = platform::cast<platform::String>(event->objectForKey("name"));
    // "extra" is JSON held as text inside the event's JSON, so it is parsed a second time below.
    auto extra = platform::cast<platform::String>(event->objectForKey("extra"));
    if (!eventName || eventName->utf8() != name || !extra) continue;
    out.push_back(platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(extra->utf8(), 0, nullptr)));
  }
}

std::vector<platform::Ref<platform::Dictionary>> eventsNamed(const std::string& name) {
  // Events are written on the logger's queue: let what was queued before run.
  KVAnalyticsForExtensions::sharedAnalytics()->processingQueue()->sync([] {});
  std::vector<platform::Ref<platform::Dictionary>> out;
  collectEvents(eventStoreRoot(), name, out);
  return out;
}

// Writes null to each text key of the group suite, which covers the tracker, the accounts and the
// session data together. Tests that loop over cases call this by hand between them.
void ProductMutatorTest::SetUp() {
  ASSERT_FALSE(mainAppGroupIdentifier().empty());
  ASSERT_TRUE(QMDeviceDefaults::sharedUncachedDeviceDefaults());
  auto defaults = groupDefaults();
  for (const auto& [key, value] : defaults->dictionaryRepresentation()->entries()) {
    if (auto text = platform::cast<platform::String>(key)) defaults->setObject(nullptr, text->utf8());
  }
  // Lets events still queued by the previous test be written first; otherwise they could land in
  // the store after it was emptied.
  KVAnalyticsForExtensions::sharedAnalytics()->processingQueue()->sync([] {});
  if (auto store = KVAnalyticsForExtensions::sharedAnalytics()->extensionStoreProvider()) {
    // The removal runs on the logger's own queue, in turn with its writes, and sync means it is
    // done before the test starts.
    KVAnalyticsForExtensions::sharedAnalytics()->processingQueue()->sync([store] { store->removeAllAnalyticsEventsInStore(); });
  }
}

MutatorRun::MutatorRun(const platform::Ref<platform::Dictionary>& payload) {
  auto request = platform::requestFromPushPayload(payload, "request-1");
  // Two copies are made: original_ stays here as the reference, and the other goes to the plug-in,
  // which may change it.
  original_ = platform::cast<platform::MutableNotificationContent>(request->content()->mutableCopy());
  auto content = platform::cast<platform::MutableNotificationContent>(original_->mutableCopy());
  // The block captures the shared state and not this, so a completion that comes after the
  // MutatorRun is gone still has valid memory to write to.
  auto state = state_;
  pluginContent_ = std::make_shared<KVPushmendPluginContent>(
      BKObjectSetWithEntries(nullptr, 0), content, "request-1",
      [state](const platform::Ref<platform::MutableNotificationContent>& delivered) {
        std::lock_guard lock(state->mutex);
        // Only the first completion sets the delivered content. Later ones just raise the count,
        // so a test can detect a double completion.
        if (++state->completions == 1) state->delivered = delivered;
        state->changed.notify_all();
      });
}

bool MutatorRun::waitForCompletion() {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked before waiting, so a completion that came earlier returns true at
  // once and a spurious wake-up does not end the wait.
  return state_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state_->completions > 0; });
}

int MutatorRun::completions() {
  std::lock_guard lock(state_->mutex);
  return state_->completions;
}

// Null until the first completion. The reference is copied under the lock because the block may
// run on another thread.
platform::Ref<platform::MutableNotificationContent> MutatorRun::delivered() {
  std::lock_guard lock(state_->mutex);
  return state_->delivered;
}

}  // namespace producttest
