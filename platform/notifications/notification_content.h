// Notification requests, their contents and attachments: what the operating system hands a
// notification service extension and takes back from it. The extension base class is in
// service_extension.h; deriving a request from a push payload is in push_payload.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/object.h"

namespace platform {

/// How strongly a delivered notification may interrupt (`UNNotificationInterruptionLevel`).
enum class InterruptionLevel : uint8_t { Passive = 0, Active = 1, TimeSensitive = 2, Critical = 3 };

/// The payload's name for a level ("passive", "active", "time-sensitive", "critical").
[[nodiscard]] const char* interruptionLevelName(InterruptionLevel level);
[[nodiscard]] std::optional<InterruptionLevel> interruptionLevelFromName(const std::string& name);

/// Error domain and codes of attachment creation and content updates.
inline constexpr const char* kNotificationErrorDomain = "UNErrorDomain";
enum NotificationErrorCode : long long {
  kAttachmentInvalidURL = 100,
  kAttachmentUnrecognizedType = 101,
  kAttachmentMoveIntoDataStoreFailed = 104,
  kContentProvidingInvalid = 1500,
};

/// A file attached to a notification (`UNNotificationAttachment`). Creating one takes the file
/// over: when a data-store directory is set, the file is moved there, so the caller must not
/// use or delete it afterwards.
class NotificationAttachment final : public Object {
 public:
  /// Validates the file at `fileURL` (a path or a "file://" URL): it must exist, be a regular
  /// file and be an image (PNG, JPEG, GIF, WebP). Returns null and sets `error` otherwise.
  [[nodiscard]] static Ref<NotificationAttachment> attachmentWithIdentifier(
      const std::string& identifier, const std::string& fileURL, const Ref<Dictionary>& options,
      Ref<Error>* error);

  /// Where created attachments are moved to; empty (the default) leaves files in place.
  static void setDataStoreDirectory(const std::string& directory);

  [[nodiscard]] const std::string& identifier() const { return identifier_; }
  /// The file's path after the take-over.
  [[nodiscard]] const std::string& path() const { return path_; }
  /// Uniform type identifier, e.g. "public.png".
  [[nodiscard]] const std::string& type() const { return type_; }

  [[nodiscard]] std::string className() const override { return "NotificationAttachment"; }
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override;

  NotificationAttachment(std::string identifier, std::string path, std::string type)
      : identifier_(std::move(identifier)), path_(std::move(path)), type_(std::move(type)) {}

 private:
  std::string identifier_;
  std::string path_;
  std::string type_;
};

class MutableNotificationContent;

/// Something that can update a content, such as a message intent that turns a notification
/// into a communication from a person (`UNNotificationContentProviding`).
class NotificationContentProviding {
 public:
  virtual ~NotificationContentProviding() = default;
  /// The record the system keeps with the updated content (e.g. the sender's name and avatar);
  /// null when the provider is incomplete, which makes the update fail.
  [[nodiscard]] virtual Ref<Dictionary> communicationContext() const = 0;
};

/// The visible and hidden parts of a notification (`UNNotificationContent`). Immutable.
class NotificationContent : public Object {
 public:
  NotificationContent() = default;

  [[nodiscard]] const std::string& title() const { return title_; }
  [[nodiscard]] const std::string& subtitle() const { return subtitle_; }
  [[nodiscard]] const std::string& body() const { return body_; }
  /// The push payload; never null (empty when there is none).
  [[nodiscard]] const Ref<Dictionary>& userInfo() const { return userInfo_; }
  [[nodiscard]] const std::string& categoryIdentifier() const { return categoryIdentifier_; }
  [[nodiscard]] const std::string& threadIdentifier() const { return threadIdentifier_; }
  [[nodiscard]] const std::vector<Ref<NotificationAttachment>>& attachments() const { return attachments_; }
  /// Null when the payload sets no badge.
  [[nodiscard]] const Ref<Number>& badge() const { return badge_; }
  /// Sound name, empty for none.
  [[nodiscard]] const std::string& sound() const { return sound_; }
  [[nodiscard]] InterruptionLevel interruptionLevel() const { return interruptionLevel_; }
  /// Set by `contentByUpdatingWithProvider`; null otherwise.
  [[nodiscard]] const Ref<Dictionary>& communicationContext() const { return communicationContext_; }

  /// A copy of this content updated by `provider`, or null with `error` set when the provider
  /// has nothing to give (`contentByUpdatingWithProvider:error:`). The result is immutable.
  [[nodiscard]] Ref<NotificationContent> contentByUpdatingWithProvider(
      const NotificationContentProviding& provider, Ref<Error>* error) const;

  /// All fields as a dictionary (for printing what was delivered).
  [[nodiscard]] Ref<Dictionary> dictionaryRepresentation() const;

  [[nodiscard]] std::string className() const override { return "NotificationContent"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;
  [[nodiscard]] Id copy() const override;
  /// A `MutableNotificationContent` with the same fields.
  [[nodiscard]] Id mutableCopy() const override;

 protected:
  void copyFieldsFrom(const NotificationContent& other);

  std::string title_;
  std::string subtitle_;
  std::string body_;
  Ref<Dictionary> userInfo_ = Dictionary::make();
  std::string categoryIdentifier_;
  std::string threadIdentifier_;
  std::vector<Ref<NotificationAttachment>> attachments_;
  Ref<Number> badge_;
  std::string sound_;
  InterruptionLevel interruptionLevel_ = InterruptionLevel::Active;
  Ref<Dictionary> communicationContext_;
};

/// `UNMutableNotificationContent`. Not thread-safe: one writer at a time.
class MutableNotificationContent final : public NotificationContent {
 public:
  MutableNotificationContent() = default;

  void setTitle(std::string value) { title_ = std::move(value); }
  void setSubtitle(std::string value) { subtitle_ = std::move(value); }
  void setBody(std::string value) { body_ = std::move(value); }
  /// Null sets an empty dictionary; the dictionary is copied.
  void setUserInfo(const Ref<Dictionary>& value);
  void setCategoryIdentifier(std::string value) { categoryIdentifier_ = std::move(value); }
  void setThreadIdentifier(std::string value) { threadIdentifier_ = std::move(value); }
  void setAttachments(std::vector<Ref<NotificationAttachment>> value) { attachments_ = std::move(value); }
  void setBadge(Ref<Number> value) { badge_ = std::move(value); }
  void setSound(std::string value) { sound_ = std::move(value); }
  void setInterruptionLevel(InterruptionLevel value) { interruptionLevel_ = value; }

  [[nodiscard]] std::string className() const override { return "MutableNotificationContent"; }

 private:
  friend class NotificationContent;
};

/// One notification to show (`UNNotificationRequest`): an identifier and an immutable content.
class NotificationRequest final : public Object {
 public:
  NotificationRequest(std::string identifier, Ref<NotificationContent> content);
  [[nodiscard]] static Ref<NotificationRequest> make(std::string identifier,
                                                     const Ref<NotificationContent>& content);

  [[nodiscard]] const std::string& identifier() const { return identifier_; }
  [[nodiscard]] const Ref<NotificationContent>& content() const { return content_; }

  [[nodiscard]] std::string className() const override { return "NotificationRequest"; }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  std::string identifier_;
  Ref<NotificationContent> content_;
};

}  // namespace platform
