// The system's store of delivered attachments: on delivery the system takes each attachment file
// of the content over, so that whatever shows the notification later can still read it after the
// extension has ended. Contents and attachments themselves are in notification_content.h.
//
//   <own container>/Library/Notifications/Attachments/<request identifier>/<file name>
//
// Files are moved (renamed: the extension's files are in the same container, on the same file
// system), never copied. The request identifier becomes one folder name (fs::escapedFileName: a
// "/" or ".." in it never leaves the store). The store keeps the files of the newest
// kDeliveredNotificationsKept notifications (by the folders' modification times; the folder just
// delivered into is always kept) and removes older folders whole. Deliveries of several processes
// are serialised by the store's coordination lock (file_coordinator.h), so one's clean-up never
// removes a folder another is filling.
#pragma once

#include <cstddef>
#include <string>

#include "platform/notifications/notification_content.h"

namespace platform {

/// How many notifications' attachment folders the store keeps.
inline constexpr size_t kDeliveredNotificationsKept = 64;

/// The store's folder (created on the first delivery that has attachments).
[[nodiscard]] std::string deliveredAttachmentsDirectory();

/// Takes the attachment files of `content`, delivered for the request `requestIdentifier`, into
/// the store and returns the content as the system keeps it: the same fields, each attachment
/// naming its moved file. A content without attachments (or null) is returned as it is. An
/// attachment whose file cannot be moved (gone, another file system, no store) is left out of the
/// returned content and its file removed, with one diagnostic line: the system has taken it over
/// either way, and it must not stay behind in the extension's folders.
[[nodiscard]] Ref<NotificationContent> takeOverDeliveredAttachments(const std::string& requestIdentifier,
                                                                    const Ref<NotificationContent>& content);

/// The files of a content the system discards (a second call of the content handler): removed, as
/// the system would never show them.
void discardAttachmentFiles(const Ref<NotificationContent>& content);

}  // namespace platform
