// The two ways the product mutator (product_mutator.h) changes a notification before it is shown:
// - a message push becomes a communication notification: the content is updated with a
//   send-message intent whose sender carries the name and avatar from the payload, after the
//   incoming interaction has been donated;
// - another push that names an image ("i") gets that image as a PNG attachment.
//
// What holds on every path: the content reaches the pipeline exactly once, through
// `logAndCompleteWithContent`. Any failure (missing payload values, a failed donation or update, a
// download that is refused, fails, times out or is not an image, a file that cannot be written)
// delivers the content unchanged. The image and avatar URLs come from the push: only http and
// https URLs are kept (platform::isWebURL), anything else counts as absent. The image is
// downloaded into a file with the URL session's size cap and time limit
// (platform/urlsession/url_session.h), taken only from a 2xx response, and decoded from the file
// within kProfilePictureMaxDecodedBytes (its decoder's own memory included), so the extension
// stays within its memory limit. An image or avatar the payload names but that is left out is
// told as one diagnostic line (platform/process/diagnostics.h) naming its URL and the reason (not an
// http or https URL, the download's error, the answer's status, the decoder's refusal, memory that
// cannot be had for its decode, a download still under way when the extension's time ends or when
// the content is handed over for lack of threads or memory); nothing else about the delivery
// changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "localisation/app_display_name.h"
#include "notificationservice/notification_service.h"
#include "platform/images/decoded_image.h"
#include "platform/notifications/notification_content.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

/// The pixels of the attachment: 4 MB of RGBA, 1,048,576 pixels (1024×1024). A larger JPEG or PNG
/// is written scaled down by 1/2, 1/4 or 1/8 to fit, as its rows are decoded (no bitmap of it is
/// held); a still lossy WebP is scaled so by libwebp as it decodes, its scaled bitmap held while the
/// PNG is written; a picture its format needs whole (an interlaced PNG, a lossless WebP, an
/// animation's canvases) is held to it, and a larger one is not attached.
inline constexpr size_t kProfilePictureMaxDecodedBytes = 4u * 1024u * 1024u;
/// The memory the platform ends a notification service extension above.
inline constexpr uint64_t kPushmendMemoryLimitBytes = 24u * 1024u * 1024u;
/// What Pushmend holds resident itself at its peak while it attaches an image, the decode aside:
/// 6.6 MB, measured in a Release build with an 8 x 8 PNG attached (no HEIF's libraries mapped, which
/// the image layer counts in a HEIF's decode itself). The download's libraries (libcurl and the TLS,
/// Kerberos, LDAP and other libraries it brings, some 7 MB) are not among them: the download runs in
/// the URL session's transfer process (platform/urlsession/url_session.h).
inline constexpr uint64_t kPushmendResidentBytes = uint64_t{66} * 1024u * 1024u / 10;
/// What the extension can spare for the attachment's decode, by the image layer's one rule
/// (DecodeBounds::spareOfProcess: the limit less the resident memory above less a tenth of the
/// limit; 15.0 MB): everything it holds at once (the bitmap when it is made whole, and the
/// decoder's own memory: a progressive JPEG's coefficients at full size, whatever its scale; and
/// the colour profile the attachment carries, held once and written from that buffer, or dropped
/// on one line when it does not fit: 23.2 MB at the peak with a profile of 8 MB,
/// scripts/hostile-images.sh); what it leaves is the PNG encoder's, which deflates the picture
/// whole when its filtered rows fit there (png_coding.h), else as they come. A HEIF's decode counts
/// libde265 and the C++ runtime it links within it (1.8 MB once mapped: codec_libraries.h), which
/// nothing else of Pushmend maps.
inline constexpr uint64_t kProfilePictureMaxDecodeBytes =
    platform::DecodeBounds::spareOfProcess(kPushmendMemoryLimitBytes, kPushmendResidentBytes);
/// The most pixels the attachment's decoder may decode, whatever the size it is attached at (a
/// HEIF's pictures, a grid's tiles each counted: DecodeBounds::maxCodedPixels): a phone's
/// 48-megapixel photo as the phone writes it (8064 x 6048 in 16 x 12 tiles of 512: 8192 x 6144
/// coded), some 8.9 CPU-s of a Release decode at its worst (noise: 0.177 CPU-s a megapixel, on a
/// machine printing 24.1 CPU-s a reference compile, scripts/machine-speed.sh), under a third of the
/// push's 30 s beside its download. Its tiles are shrunk to the eighth it is attached at as they
/// are copied into their band, so its memory is a tile's decode and a band of 1,024 x 64 pixels:
/// attached at a peak of 19.5 to 19.9 MB (Release, the 31.4 MB file, 10 runs).
inline constexpr uint64_t kProfilePictureMaxCodedPixels = uint64_t{8192} * 6144;

/// Tells, on one line each naming its URL, the images still under way (from the moment the image
/// step took them, before their work has a thread): called when the system announces that the
/// extension's time expires, or when the content is handed over for lack of threads or memory,
/// either of which delivers the content without them; `cutOff` says which (its line
/// kImageCutOffByTime or kImageCutOffByResources; the latter names the lack, which the hand-over
/// then tells no more). An image told here tells nothing more when it ends later. True when a line
/// was told.
inline constexpr const char* kImageCutOffByTime = "its download did not end within the extension's time";
inline constexpr const char* kImageCutOffByResources = "the extension had not the threads or memory to get it";
enum class ImageCutOff { byTime, byResources };
bool reportImageDownloadsCutOff(ImageCutOff cutOff = ImageCutOff::byTime);

/// The attachment's identifier.
inline constexpr const char* kProfilePictureAttachmentIdentifier = "profile_picture";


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
/// failure completes with the plug-in content's own content. Returns at once: the work runs on
/// the global queue, the image counted as under way from the call.
void attachImageAndComplete(const platform::Ref<platform::NotificationContent>& content,
                            const platform::Ref<platform::URL>& url,
                            const platform::Ref<KVPushmendPluginContent>& pluginContent);

/// Gives an attachment ("profile_picture") of the image at `url`, re-encoded as PNG into a file
/// named by a new UUID plus ".png" in the process's private temporary directory, or null on any
/// failure (including a response status outside 200-299 and an image beyond the bitmap bound).
/// `completion` runs exactly once, on a pool thread.
using KVProfilePictureAttachmentCompletion = std::function<void(const platform::Ref<platform::NotificationAttachment>&)>;
void downloadProfilePictureAttachment(const platform::Ref<platform::URL>& url,
                                      KVProfilePictureAttachmentCompletion completion);
