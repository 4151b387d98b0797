// Helpers shared by the notification service tests: a counting content handler and requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/notifications/push_payload.h"
#include "platform/notifications/service_extension.h"
#include "platform/objects/object.h"

namespace nstest {

/// Counts the content handler's calls and keeps the last content and calling thread.
class Delivery : public std::enable_shared_from_this<Delivery> {
 public:
  platform::NotificationServiceExtension::ContentHandler handler() {
    auto self = shared_from_this();
    return [self](const platform::Ref<platform::NotificationContent>& content) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++self->count_;
      self->content_ = content;
      self->thread_ = std::this_thread::get_id();
      self->changed_.notify_all();
    };
  }
  /// Waits (bounded) until the handler has been called at least `n` times.
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  platform::Ref<platform::NotificationContent> content() {
    std::lock_guard<std::mutex> lock(mutex_);
    return content_;
  }
  std::thread::id thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  platform::Ref<platform::NotificationContent> content_;
  std::thread::id thread_;
};

inline platform::Ref<platform::NotificationRequest> makeRequest(const platform::Ref<platform::Dictionary>& payload,
                                                               const std::string& identifier = "request-1") {
  return platform::requestFromPushPayload(payload, identifier);
}

inline platform::Ref<platform::NotificationRequest> alertRequest(const std::string& title = "Original") {
  return makeRequest(platform::dict({
      {"aps", platform::dict({{"alert", platform::dict({{"title", title}, {"body", "Body"}})}})},
      {"pnid", "pnid-1"},
  }));
}

}  // namespace nstest
