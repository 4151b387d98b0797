// The base class of a notification service extension: the operating system hands it one
// request and a content handler, and may later announce that its time is running out.
#pragma once

#include <functional>

#include "platform/notifications/notification_content.h"

namespace platform {

/// `UNNotificationServiceExtension`. The system calls `didReceiveNotificationRequest` once per
/// request from one of its threads and `serviceExtensionTimeWillExpire` from another thread
/// when the time budget ends before the handler was called. The handler must be called once.
class NotificationServiceExtension {
 public:
  using ContentHandler = std::function<void(const Ref<NotificationContent>&)>;

  virtual ~NotificationServiceExtension() = default;
  virtual void didReceiveNotificationRequest(const Ref<NotificationRequest>& request,
                                             ContentHandler contentHandler) = 0;
  virtual void serviceExtensionTimeWillExpire() = 0;
};

}  // namespace platform
