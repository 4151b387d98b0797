// The delivered-notification list of the user-notification centre; contracts in
// user_notification_center.h.
#include "platform/base/mutex.h"
#include "platform/notifications/user_notification_center.h"

#include <utility>

namespace platform {

DeliveredNotification::DeliveredNotification(Ref<NotificationRequest> request, Ref<Date> date)
    : request_(std::move(request)), date_(std::move(date)) {
  // Checks the members because the parameters have already been moved from. Throwing here means no
  // instance exists with a null request or date, so descriptionWithIndent can dereference both.
  if (!request_ || !date_) {
    throw Exception(kInvalidArgumentException, "a delivered notification needs a request and a date");
  }
}

Ref<DeliveredNotification> DeliveredNotification::make(Ref<NotificationRequest> request, Ref<Date> date) {
  return std::make_shared<DeliveredNotification>(std::move(request), std::move(date));
}

std::string DeliveredNotification::descriptionWithIndent(unsigned level) const {
  return "<DeliveredNotification: date: " + date_->description() +
         ", request: " + request_->descriptionWithIndent(level) + ">";
}

UserNotificationCenter& UserNotificationCenter::currentNotificationCenter() {
  // Never destroyed: completions may still be queued when the process exits.
  static auto* center = new UserNotificationCenter();
  return *center;
}

UserNotificationCenter::UserNotificationCenter()
    : queue_(dispatch::Queue::createSerial("com.halvern.usernotifications.center")) {}

void UserNotificationCenter::getDeliveredNotificationsWithCompletionHandler(DeliveredCompletion completion) {
  if (!completion) return;
  DeliveredNotifications snapshot;
  {
    platform::MutexLock lock(mutex_);
    // The list is copied under the lock and handed over later without it, so a completion may call
    // back into the centre. It sees the list as it was at the time of the call, even if it has
    // been cleared since.
    snapshot = delivered_;
  }
  queue_->async([completion = std::move(completion), snapshot = std::move(snapshot)] { completion(snapshot); });
}

void UserNotificationCenter::setBadgeCount(long long count, BadgeCompletion completion) {
  Ref<Error> failure;
  {
    platform::MutexLock lock(mutex_);
    // Reading the failure and storing the count share one lock hold, so a concurrent
    // setBadgeCountFailure falls wholly before or after. With a failure set, the old count stays
    // and the completion receives the error; otherwise it receives null.
    failure = badgeFailure_;
    if (!failure) badgeCount_ = count;
  }
  if (!completion) return;
  queue_->async([completion = std::move(completion), failure = std::move(failure)] { completion(failure); });
}

std::optional<long long> UserNotificationCenter::badgeCount() const {
  platform::MutexLock lock(mutex_);
  return badgeCount_;
}

void UserNotificationCenter::removeAllDeliveredNotifications() {
  platform::MutexLock lock(mutex_);
  delivered_.clear();
  // Counts calls, not removed entries: clearing an already empty list adds one as well.
  ++removals_;
}

size_t UserNotificationCenter::removeAllDeliveredNotificationsCount() const {
  platform::MutexLock lock(mutex_);
  return removals_;
}

void UserNotificationCenter::setBadgeCountFailure(Ref<Error> error) {
  platform::MutexLock lock(mutex_);
  // The failure applies to every later setBadgeCount until it is replaced; null lets counts
  // through again.
  badgeFailure_ = std::move(error);
}

void UserNotificationCenter::setDeliveredNotifications(DeliveredNotifications notifications) {
  // The whole list is checked before anything is stored, so a null entry throws and leaves the
  // previous list in place.
  for (const auto& notification : notifications) {
    if (!notification) throw Exception(kInvalidArgumentException, "the delivered list cannot hold nil");
  }
  platform::MutexLock lock(mutex_);
  delivered_ = std::move(notifications);
}

}  // namespace platform
