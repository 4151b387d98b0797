// Pushmend's principal class is the notification service; see principal_class.h.
#include "programs/pushmend/principal_class.h"

#include "notificationservice/notification_service.h"

std::shared_ptr<platform::NotificationServiceExtension> pushmendMakePrincipalExtension() {
  return KVNotificationService::make();
}
