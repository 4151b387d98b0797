// What the operating system does with a remote push before an extension sees it: the JSON
// payload as a push provider sends it becomes a notification request.
#pragma once

#include <string>

#include "platform/notifications/notification_content.h"

namespace platform {

/// Derives the request from a decoded push payload. "aps" → "alert" gives title, subtitle and
/// body (a plain string alert is the body); "category", "thread-id", "badge", "sound" (a name or
/// a dictionary with "name") and "interruption-level" fill the rest; the whole payload becomes
/// the user info. Keys of the wrong type are ignored, as the system does.
[[nodiscard]] Ref<NotificationRequest> requestFromPushPayload(const Ref<Dictionary>& payload,
                                                              std::string identifier);

}  // namespace platform
