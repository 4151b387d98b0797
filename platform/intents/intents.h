// Intents as the notification service uses them: a person (handle, display name, avatar image
// by URL), the send-message intent whose sender a notification is shown as, the interaction that
// is donated before the content is updated, and the contacts authorization status.
//
// What holds:
// - A send-message intent is a content provider: updating a notification content with it
//   records the sender's display name, handle and avatar URL in the content's communication
//   context. An intent without a sender is incomplete and the update fails.
// - `donateInteractionWithCompletion` calls its completion exactly once, on a thread of the
//   system's (never inside the call).
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/notifications/notification_content.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

namespace platform {

/// `INPersonHandleType`.
enum class INPersonHandleType : long { Unknown = 0, EmailAddress = 1, PhoneNumber = 2 };

/// `INPersonHandle`: how a person is reached. Immutable.
class INPersonHandle final : public Object {
 public:
  INPersonHandle(std::string value, INPersonHandleType type) : value_(std::move(value)), type_(type) {}
  [[nodiscard]] const std::string& value() const { return value_; }
  [[nodiscard]] INPersonHandleType type() const { return type_; }
  [[nodiscard]] std::string className() const override { return "INPersonHandle"; }

 private:
  std::string value_;
  INPersonHandleType type_;
};

/// `INImage`: an image the system loads itself, here only by URL. Immutable.
class INImage final : public Object {
 public:
  explicit INImage(Ref<platform::URL> url) : url_(std::move(url)) {}
  /// Null for a null URL.
  [[nodiscard]] static Ref<INImage> imageWithURL(const Ref<platform::URL>& url);
  [[nodiscard]] const Ref<platform::URL>& url() const { return url_; }
  [[nodiscard]] std::string className() const override { return "INImage"; }

 private:
  Ref<platform::URL> url_;
};

/// `INPerson`. Name components, contact identifier and custom identifier are optional texts
/// (empty for none). Immutable.
class INPerson final : public Object {
 public:
  INPerson(Ref<INPersonHandle> personHandle, std::string displayName, Ref<INImage> image,
           std::string contactIdentifier = {}, std::string customIdentifier = {})
      : personHandle_(std::move(personHandle)),
        displayName_(std::move(displayName)),
        image_(std::move(image)),
        contactIdentifier_(std::move(contactIdentifier)),
        customIdentifier_(std::move(customIdentifier)) {}
  [[nodiscard]] const Ref<INPersonHandle>& personHandle() const { return personHandle_; }
  [[nodiscard]] const std::string& displayName() const { return displayName_; }
  [[nodiscard]] const Ref<INImage>& image() const { return image_; }
  [[nodiscard]] const std::string& contactIdentifier() const { return contactIdentifier_; }
  [[nodiscard]] const std::string& customIdentifier() const { return customIdentifier_; }
  [[nodiscard]] std::string className() const override { return "INPerson"; }

 private:
  Ref<INPersonHandle> personHandle_;
  std::string displayName_;
  Ref<INImage> image_;
  std::string contactIdentifier_;
  std::string customIdentifier_;
};

/// `INOutgoingMessageType`.
enum class INOutgoingMessageType : long { Unknown = 0, OutgoingMessageText = 1, OutgoingMessageAudio = 2 };

/// `INSendMessageIntent` with the fields a notification needs; the others (recipients, content,
/// group name, conversation, service, attachments) are left unset by every caller and not kept.
class INSendMessageIntent final : public Object, public NotificationContentProviding {
 public:
  INSendMessageIntent(INOutgoingMessageType outgoingMessageType, Ref<INPerson> sender)
      : outgoingMessageType_(outgoingMessageType), sender_(std::move(sender)) {}
  [[nodiscard]] INOutgoingMessageType outgoingMessageType() const { return outgoingMessageType_; }
  [[nodiscard]] const Ref<INPerson>& sender() const { return sender_; }

  /// {"intent": "INSendMessageIntent", "senderDisplayName", "senderHandle", and
  /// "senderImageURL" when the sender has an image with a URL}; null without a sender.
  [[nodiscard]] Ref<Dictionary> communicationContext() const override;
  [[nodiscard]] std::string className() const override { return "INSendMessageIntent"; }

 private:
  INOutgoingMessageType outgoingMessageType_;
  Ref<INPerson> sender_;
};

/// `INInteractionDirection`.
enum class INInteractionDirection : long { Unspecified = 0, Outgoing = 1, Incoming = 2 };

/// `INInteraction`: one use of an intent, donated so the system learns about the conversation.
class INInteraction final : public Object {
 public:
  using DonationCompletion = std::function<void(const Ref<Error>& error)>;

  /// `initWithIntent:response:`; this system passes no response.
  explicit INInteraction(Ref<INSendMessageIntent> intent) : intent_(std::move(intent)) {}
  [[nodiscard]] const Ref<INSendMessageIntent>& intent() const { return intent_; }
  [[nodiscard]] INInteractionDirection direction() const { return direction_.load(); }
  void setDirection(INInteractionDirection direction) { direction_.store(direction); }

  /// Donates the interaction; `completion` runs once, later, on a global queue, with null on
  /// success or an error ("IntentsErrorDomain") when the interaction has no intent.
  void donateInteractionWithCompletion(DonationCompletion completion) const;

  /// Interactions donated by this process so far.
  [[nodiscard]] static long donatedInteractionCount();
  [[nodiscard]] std::string className() const override { return "INInteraction"; }

 private:
  Ref<INSendMessageIntent> intent_;
  std::atomic<INInteractionDirection> direction_{INInteractionDirection::Unspecified};
};

/// `CNAuthorizationStatus`.
enum class CNAuthorizationStatus : long { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };
/// `CNEntityType`.
enum class CNEntityType : long { Contacts = 0 };

/// `CNContactStore`: only the authorization status. The user has not been asked on a fresh
/// device, so the status starts as not determined.
class CNContactStore {
 public:
  [[nodiscard]] static CNAuthorizationStatus authorizationStatusForEntityType(CNEntityType entityType);
  /// What the user answered (the system's settings); any thread.
  static void setAuthorizationStatus(CNAuthorizationStatus status);
};

}  // namespace platform
