// See communication_notifications.h.
#include "notificationservice/communication_notifications.h"

#include <list>
#include <memory>
#include <new>

#include "foundation/collection_extensions.h"
#include "foundation/host_app_identity.h"
#include "foundation/url_from_string.h"
#include "localisation/kvt_string.h"
#include "notificationservice/product_mutator.h"
#include "platform/app/container_folders.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/files/file_system.h"
#include "platform/formats/image_signature.h"
#include "platform/images/image.h"
#include "platform/intents/intents.h"
#include "platform/objects/uuid.h"
#include "platform/process/diagnostics.h"
#include "platform/process/process_info.h"
#include "platform/process/process_settings.h"
#include "platform/process/resource_exhaustion.h"
#include "platform/urlsession/url_session.h"

namespace {

using platform::cast;
using platform::Ref;

/// The dictionary when every key is text, else null (a payload keyed otherwise is not read).
Ref<platform::Dictionary> stringKeyedView(const platform::Id& value) {
  auto dictionary = cast<platform::Dictionary>(value);
  return dictionary && foundation::hasOnlyTextKeys(*dictionary) ? dictionary : nullptr;
}

Ref<platform::Dictionary> payloadOf(const Ref<platform::NotificationContent>& content) {
  return content ? stringKeyedView(content->userInfo()) : nullptr;
}

/// A URL from payload text; null for absent, non-text or empty values, text that is no URL, and
/// any URL that is not http or https (a "file" avatar or image is dropped here, before it can
/// reach the content).
Ref<platform::URL> urlFromPayloadValue(const platform::Id& value) {
  auto text = cast<platform::String>(value);
  if (!text || text->empty()) return nullptr;
  Ref<platform::URL> url = foundation::QMURLFromString(text, false);
  return url && platform::isWebURL(*url) ? url : nullptr;
}

/// Tells, on one line, that the payload's image or avatar is left out and why: the delivery goes
/// on without it, and this line is the only trace of the reason.
void reportDropped(const char* what, const std::string& url, const std::string& reason) {
  platform::reportDiagnostic(std::string(what) + " " + url + " left out: " + reason);
  // A reason in the words of the session, the decoder or the hand-over for a lack of memory or
  // threads: the lack is named, and the hand-over tells it no more.
  if (reason.find("memory") != std::string::npos || reason.find("thread") != std::string::npos) {
    platform::noteLackOfResourcesTold();
  }
}

/// A payload URL value that is text but gives no usable URL (urlFromPayloadValue) is reported.
void reportUnusableURL(const char* what, const platform::Id& value) {
  auto text = cast<platform::String>(value);
  if (text && !text->empty()) reportDropped(what, text->utf8(), "not an http or https URL");
}

/// An image download under way, and whether it has been told as cut off by the extension's time.
struct PendingImage {
  std::string url;
  bool told = false;
};

/// The image downloads under way (a push names one image; a test may run several at once).
struct PendingImages {
  platform::Mutex mutex;
  std::list<std::shared_ptr<PendingImage>> downloads KV_GUARDED_BY(mutex);
};

PendingImages& pendingImages() {
  static auto* pending = new PendingImages;  // never destroyed: downloads may end while the process does
  return *pending;
}

/// Takes `image` off the downloads under way; true when it was not told as cut off (so its end is
/// for it to tell).
bool downloadEnded(const std::shared_ptr<PendingImage>& image) {
  PendingImages& pending = pendingImages();
  platform::MutexLock lock(pending.mutex);
  pending.downloads.remove(image);
  return !image->told;
}

bool successfulHTTPResponse(const Ref<platform::URLResponse>& response) {
  auto http = cast<platform::HTTPURLResponse>(response);
  return http && http->statusCode() >= 200 && http->statusCode() <= 299;
}

bool operatingSystemSupportsCommunicationNotifications() {
  const platform::OperatingSystemVersion version = platform::ProcessInfo::operatingSystemVersion();
  return version.majorVersion >= 15;
}

}  // namespace

void donateCommunicationNotification(const Ref<platform::NotificationContent>& content,
                                     const Ref<KVPushmendPluginContent>& pluginContent) {
  auto payload = payloadOf(content);
  auto aps = payload ? stringKeyedView(payload->objectForKey("aps")) : nullptr;
  auto avatarURL = payload ? urlFromPayloadValue(payload->objectForKey("a")) : nullptr;
  auto avatar = platform::INImage::imageWithURL(avatarURL);
  if (payload && !avatarURL) reportUnusableURL("avatar", payload->objectForKey("a"));
  if (!aps || !avatar) {
    logAndCompleteWithContent(content, pluginContent);
    return;
  }

  std::string displayName;
  auto alert = stringKeyedView(aps->objectForKey("alert"));
  auto title = alert ? cast<platform::String>(alert->objectForKey("title")) : nullptr;
  displayName = title ? title->utf8() : appDisplayNameForAppType(foundation::QMBundleHostAppKind());

  auto handle = std::make_shared<platform::INPersonHandle>(displayName, platform::INPersonHandleType::Unknown);
  auto sender = std::make_shared<platform::INPerson>(handle, displayName, avatar);
  auto intent = std::make_shared<platform::INSendMessageIntent>(platform::INOutgoingMessageType::OutgoingMessageText, sender);
  auto interaction = std::make_shared<platform::INInteraction>(intent);
  interaction->setDirection(platform::INInteractionDirection::Incoming);
  interaction->donateInteractionWithCompletion([content, intent, pluginContent](const Ref<platform::Error>& error) {
    if (error || !operatingSystemSupportsCommunicationNotifications()) {
      logAndCompleteWithContent(content, pluginContent);
      return;
    }
    Ref<platform::Error> updateError;  // dropped: the notification is shown as it came
    Ref<platform::NotificationContent> updated = content->contentByUpdatingWithProvider(*intent, &updateError);
    logAndCompleteWithContent(updated ? updated : content, pluginContent);
  });
}

Ref<platform::URL> attachmentImageURL(const Ref<platform::NotificationContent>& content) {
  auto payload = payloadOf(content);
  if (!payload) return nullptr;
  Ref<platform::URL> url = urlFromPayloadValue(payload->objectForKey("i"));
  if (!url) reportUnusableURL("image", payload->objectForKey("i"));
  return url;
}

namespace {

/// `url`'s image, under way from now on (reportImageDownloadsCutOff tells it).
std::shared_ptr<PendingImage> imageUnderWay(const Ref<platform::URL>& url) {
  auto pending = std::make_shared<PendingImage>();
  pending->url = url ? url->absoluteString() : std::string();
  PendingImages& images = pendingImages();
  platform::MutexLock lock(images.mutex);
  images.downloads.push_back(pending);
  return pending;
}

void downloadAttachment(const Ref<platform::URL>& url, const std::shared_ptr<PendingImage>& pending,
                        KVProfilePictureAttachmentCompletion completion);

}  // namespace

void attachImageAndComplete(const Ref<platform::NotificationContent>& content, const Ref<platform::URL>& url,
                            const Ref<KVPushmendPluginContent>& pluginContent) {
  auto copy = content ? cast<platform::MutableNotificationContent>(content->mutableCopy()) : nullptr;
  if (!copy) {
    logAndCompleteWithContent(pluginContent->content(), pluginContent);
    return;
  }
  // The image is under way from here, before its work has a thread: should none be had for it,
  // the content that goes without it tells it (reportImageDownloadsCutOff).
  std::shared_ptr<PendingImage> pending = imageUnderWay(url);
  platform::dispatch::globalQueue()->async([url, pending, copy, pluginContent] {
    downloadAttachment(url, pending, [copy, pluginContent](const Ref<platform::NotificationAttachment>& attachment) {
      if (!attachment) {
        logAndCompleteWithContent(pluginContent->content(), pluginContent);
        return;
      }
      copy->setAttachments({attachment});
      logAndCompleteWithContent(copy, pluginContent);
    });
  });
}

bool reportImageDownloadsCutOff(const std::string& reason) {
  PendingImages& pending = pendingImages();
  platform::MutexLock lock(pending.mutex);
  bool told = false;
  for (const std::shared_ptr<PendingImage>& image : pending.downloads) {
    if (image->told) continue;
    image->told = true;
    reportDropped("image", image->url, reason);
    told = true;
  }
  return told;
}

void downloadProfilePictureAttachment(const Ref<platform::URL>& url, KVProfilePictureAttachmentCompletion completion) {
  downloadAttachment(url, imageUnderWay(url), std::move(completion));
}

namespace {

/// The decode bound of the picture downloaded to `location`: kProfilePictureMaxDecodeBytes; for a
/// HEIF, less the libraries its decoder maps (kProfilePictureHEIFLibraryBytes) and with what the
/// transfer process left out of the extension (kProfilePictureTransferBytes).
uint64_t attachmentDecodeBytes(const std::string& location) {
  // Only the signature's bytes are read: the first piece ends the read.
  std::string head;
  (void)platform::fs::readInputInPieces(location, UINT64_MAX, platform::kImageSignatureBytes,
                                        [&head](std::string_view piece) {
                                          head.assign(piece);
                                          return false;
                                        });
  const bool heif = platform::imageSignatureOf(reinterpret_cast<const uint8_t*>(head.data()), head.size()) ==
                    platform::ImageSignature::heif;
  return heif ? kProfilePictureMaxDecodeBytes - kProfilePictureHEIFLibraryBytes + kProfilePictureTransferBytes
              : kProfilePictureMaxDecodeBytes;
}

void downloadAttachment(const Ref<platform::URL>& url, const std::shared_ptr<PendingImage>& pending,
                        KVProfilePictureAttachmentCompletion completion) {
  // The body streams into a file, never into memory whole; the PNG is written from its rows as
  // they are decoded (a WebP's bitmap, at the attachment's size, is held while it is written).
  auto task = platform::URLSession::sharedSession()->downloadTaskWithURL(
      url, [completion = std::move(completion), url, pending](const std::string& location,
                                                              const Ref<platform::URLResponse>& response,
                                                              const Ref<platform::Error>& error) {
        // An image already told as cut off by the extension's time is told no more.
        const bool tell = downloadEnded(pending);
        const auto tellDropped = [tell](const std::string& url, const std::string& reason) {
          if (tell) reportDropped("image", url, reason);
        };
        // The downloaded body is of no more use once read: it goes before the content moves on,
        // so that a process ending right after delivery leaves nothing behind.
        auto finish = [&](const Ref<platform::NotificationAttachment>& attachment) {
          if (!location.empty()) (void)platform::fs::removeItem(location);
          completion(attachment);
        };
        const std::string text = url ? url->absoluteString() : std::string();
        if (error || location.empty()) {
          tellDropped(text, error ? error->localizedDescription() : "the download gave no file");
          return finish(nullptr);
        }
        // An error page (404, 500) is no image, whatever its bytes are.
        if (!successfulHTTPResponse(response)) {
          auto http = cast<platform::HTTPURLResponse>(response);
          tellDropped(text,
                        http ? "the server answered with status " + std::to_string(http->statusCode())
                             : std::string("the answer is not an HTTP response"));
          return finish(nullptr);
        }
        // The name is ours alone (a new UUID); nothing from the payload reaches the path. A JPEG
        // or a PNG is never held whole; a WebP's scaled bitmap is gone once the PNG is written. Memory that cannot
        // be had for the image leaves it out, as any other refusal does: the content goes on. The
        // attachment is shown once and let go: its PNG is deflated for time (PNGEffort::Quick).
        const std::string path = platform::fs::temporaryDirectory() + platform::newUUIDString() + ".png";
        // The content moves on (finish) outside the guard, once whatever happened.
        Ref<platform::NotificationAttachment> attachment;
        try {
          platform::PictureRefusal refusal;
          // What the download freed goes back to the system before the decode takes its peak.
          platform::giveBackFreedMemory();
          if (!platform::DecodedImage::writePNGFromFile(
                  location, path, platform::DecodeBounds{kProfilePictureMaxDecodedBytes / 4, attachmentDecodeBytes(location),
                                                         false, kProfilePictureMaxCodedPixels},
                  &refusal, platform::PNGEffort::Quick)) {
            // The driver's one line of the picture refused (picture_refusal.h), naming its URL.
            tellDropped(text, refusal.words());
          } else {
            Ref<platform::Error> attachmentError;
            attachment = platform::NotificationAttachment::attachmentWithIdentifier(
                kProfilePictureAttachmentIdentifier, path, platform::Dictionary::make(), &attachmentError);
            if (!attachment) {
              tellDropped(text,
                          attachmentError ? attachmentError->localizedDescription() : "the attachment could not be made");
              (void)platform::fs::removeItem(path);
            }
          }
        } catch (const std::bad_alloc&) {
          attachment = nullptr;
          (void)platform::fs::removeItem(path);
          tellDropped(text, "no memory was left to decode it");
        }
        finish(attachment);
      });
  task->resume();
}

}  // namespace
