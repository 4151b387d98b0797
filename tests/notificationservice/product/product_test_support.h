// The product mutator tests' process: one container root and a main bundle of the host app's
// Pushmend extension ("com.dravik.lumora.Pushmend", so the app group exists and the host-app kind
// is 1), set before anything reads them; the analytics events go to a file of the test's own.
// Each test starts from an empty tracker, no logged-in accounts, no session data and no events.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "notificationservice/notification_service.h"
#include "platform/app/user_defaults.h"
#include "platform/objects/object.h"

namespace producttest {

/// The app group's defaults (tracker, logged-in accounts, session data).
platform::Ref<platform::UserDefaults> groupDefaults();
void setLoggedInUserPKs(const std::vector<std::string>& pks);
void setSessionUsers(const std::vector<std::string>& pks);
/// Payloads of the logged events named `name`, in order.
std::vector<platform::Ref<platform::Dictionary>> eventsNamed(const std::string& name);

/// Clears the shared state before each test.
class ProductMutatorTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

/// A plug-in content over a mutable copy of a payload's content that records its completions.
class MutatorRun {
 public:
  explicit MutatorRun(const platform::Ref<platform::Dictionary>& payload);
  [[nodiscard]] const platform::Ref<KVPushmendPluginContent>& pluginContent() const { return pluginContent_; }
  [[nodiscard]] const platform::Ref<platform::MutableNotificationContent>& original() const { return original_; }
  /// Waits (bounded) for the first completion; false when none came.
  bool waitForCompletion();
  int completions();
  platform::Ref<platform::MutableNotificationContent> delivered();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int completions = 0;
    platform::Ref<platform::MutableNotificationContent> delivered;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  platform::Ref<platform::MutableNotificationContent> original_;
  platform::Ref<KVPushmendPluginContent> pluginContent_;
};

}  // namespace producttest
