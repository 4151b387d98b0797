// The extension's principal class: the one object Pushmend hands each request to, as the
// system creates the class that the extension's information list names. The program links one
// definition: principal_class.cpp (the notification service, KVNotificationService); test builds
// of the program link a double in its place to drive the program's own checks.
#pragma once

#include <memory>

#include "platform/notifications/service_extension.h"

/// A new instance of the principal class (`alloc`/`init`), after the load-time start-up.
[[nodiscard]] std::shared_ptr<platform::NotificationServiceExtension> pushmendMakePrincipalExtension();
