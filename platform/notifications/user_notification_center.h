// The delivered-notification side of the user-notification centre: the notifications that sit in
// the tray, each with its request and delivery date, and the asynchronous query for them. Requests
// and contents are in notification_content.h. There is no system tray on this platform, so the
// program (or a test) fills the list itself with `setDeliveredNotifications`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/notifications/notification_content.h"
#include "platform/objects/object.h"

namespace platform {

/// A notification that was delivered (`UNNotification`): its request and the date it arrived.
/// Immutable.
class DeliveredNotification final : public Object {
 public:
  DeliveredNotification(Ref<NotificationRequest> request, Ref<Date> date);
  [[nodiscard]] static Ref<DeliveredNotification> make(Ref<NotificationRequest> request, Ref<Date> date);

  /// Never null.
  [[nodiscard]] const Ref<NotificationRequest>& request() const { return request_; }
  /// Never null.
  [[nodiscard]] const Ref<Date>& date() const { return date_; }

  [[nodiscard]] std::string className() const override { return "DeliveredNotification"; }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  Ref<NotificationRequest> request_;
  Ref<Date> date_;
};

using DeliveredNotifications = std::vector<Ref<DeliveredNotification>>;

/// `UNUserNotificationCenter`, as far as the delivered list and the badge count go.
///
/// Completions of `getDeliveredNotificationsWithCompletionHandler` and `setBadgeCount` run on the
/// centre's own serial queue ("com.halvern.usernotifications.center"), never on the caller's
/// stack, one at a time in request order; each sees the list as it was when the request was made.
/// There is no home screen here: the badge count is recorded (the last count set, or none) so a
/// program can print it. Thread-safe.
class UserNotificationCenter {
 public:
  using DeliveredCompletion = std::function<void(const DeliveredNotifications&)>;

  /// The process's centre; created on first use, never destroyed.
  [[nodiscard]] static UserNotificationCenter& currentNotificationCenter();

  UserNotificationCenter();
  UserNotificationCenter(const UserNotificationCenter&) = delete;
  UserNotificationCenter& operator=(const UserNotificationCenter&) = delete;

  /// The delivered notifications in tray order, handed to `completion` on the centre's queue.
  void getDeliveredNotificationsWithCompletionHandler(DeliveredCompletion completion);

  using BadgeCompletion = std::function<void(const Ref<Error>& error)>;
  /// `setBadgeCount:withCompletionHandler:`: records `count` and hands null to `completion`; with a
  /// failure set (`setBadgeCountFailure`) records nothing and hands that error.
  void setBadgeCount(long long count, BadgeCompletion completion);
  /// The last badge count set; nullopt before the first.
  [[nodiscard]] std::optional<long long> badgeCount() const;
  /// `removeAllDeliveredNotifications`: empties the delivered list.
  void removeAllDeliveredNotifications();
  /// How often the delivered list was emptied by `removeAllDeliveredNotifications`.
  [[nodiscard]] size_t removeAllDeliveredNotificationsCount() const;
  /// The error later badge changes fail with (null: they succeed). Tests.
  void setBadgeCountFailure(Ref<Error> error);

  /// Replaces the delivered list (the program's or a test's stand-in for the system tray).
  void setDeliveredNotifications(DeliveredNotifications notifications);
  /// The queue the completions run on, so a test can wait for them with `sync`.
  [[nodiscard]] const dispatch::QueuePtr& callbackQueue() const { return queue_; }

 private:
  dispatch::QueuePtr queue_;
  mutable platform::Mutex mutex_;
  DeliveredNotifications delivered_ KV_GUARDED_BY(mutex_);
  std::optional<long long> badgeCount_ KV_GUARDED_BY(mutex_);
  size_t removals_ KV_GUARDED_BY(mutex_) = 0;
  Ref<Error> badgeFailure_ KV_GUARDED_BY(mutex_);
};

}  // namespace platform
