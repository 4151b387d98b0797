// The two ways the product mutator (product_mutator.h) changes a notification before it is shown:
// - a message push becomes a communication notification: the content is updated with a
//   send-message intent whose sender carries the name and avatar from the payload, after the
//   incoming interaction has been donated;
// - another push that names an image ("i") gets that image as a PNG attachment.
//
// What holds on every path: the content reaches the pipeline exactly once, through
// `logAndCompleteWithContent`. Any failure (missing payload values, a failed donation or update, a
// download that is refused, fails, times out or is not an image, a file that cannot be written)
// is silent and delivers the content unchanged. The image URL comes from the push: it is fetched
// only over http or https, with the URL session's size cap and time limit
// (platform/urlsession/url_session.h), and decoded with the image decoders' pixel cap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "notificationservice/notification_service.h"
#include "platform/core/object.h"
#include "platform/notifications/notification_content.h"
#include "platform/url/url.h"

/// The attachment's identifier.
inline constexpr const char* kProfilePictureAttachmentIdentifier = "profile_picture";

/// The kvt hash of the parent product's display name.
inline constexpr uint64_t kQMCorvaneDisplayNameKvtHash = 0x5c0a7e3d91b4;

/// The host app's display name for a host-app kind: "Corvane" (0, translated through
/// kvtLocalizedString), "Tamsin" (2), "Orvish" (3), "Halvern Playground" (4), "Nolvo" (1 and
/// everything else).
[[nodiscard]] std::string appDisplayNameForAppType(long appKind);

/// Makes the content a message from a person and completes (later, from the donation's
/// completion), or completes at once with the content unchanged when the payload lacks "aps"
/// (a dictionary) or a usable avatar URL under "a". The sender is "aps" → "alert" → "title", else
/// the host app's display name.
void donateCommunicationNotification(const platform::Ref<platform::NotificationContent>& content,
                                     const platform::Ref<KVPushmendPluginContent>& pluginContent);

/// The URL made from the payload's "i"; null when there is none, it is not text, empty, or not a
/// URL.
[[nodiscard]] platform::Ref<platform::URL> attachmentImageURL(const platform::Ref<platform::NotificationContent>& content);

/// Downloads the image, attaches it to a copy of the content and completes with the copy; on any
/// failure completes with the plug-in content's own content.
void attachImageAndComplete(const platform::Ref<platform::NotificationContent>& content,
                            const platform::Ref<platform::URL>& url,
                            const platform::Ref<KVPushmendPluginContent>& pluginContent);

/// Gives an attachment ("profile_picture") of the image at `url`, re-encoded as PNG into a file
/// named by a new UUID plus ".png" in the process's private temporary directory, or null on any
/// failure. `completion` runs exactly once, on a pool thread.
using KVProfilePictureAttachmentCompletion = std::function<void(const platform::Ref<platform::NotificationAttachment>&)>;
void downloadProfilePictureAttachment(const platform::Ref<platform::URL>& url,
                                      KVProfilePictureAttachmentCompletion completion);
