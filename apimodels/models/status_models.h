// The status note a user may carry (`WXStatus`), how it was made (`WXStatusCreationType`) and the
// piece of music a music note refers to (`WXMusicStatusDataModel`). Immutable values with
// field-wise equality and hashing; a copy is the object itself. Their keyed archives use the
// declared type and the field name written together as keys ("NSString*emoji",
// "BOOLshowNotificationIndicator"), which stored archives hold, so the keys never change.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/value_object.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"

class QMAPIStatusResponse;

class WXMusicStatusDataModel final : public foundation::KVValueObject {
 public:
  WXMusicStatusDataModel() = default;  // for decoding
  /// initWithMusicTitle:displayArtist:audioClusterId: (the strings are copied).
  [[nodiscard]] static platform::Ref<WXMusicStatusDataModel> make(platform::Ref<platform::String> musicTitle,
                                                                  platform::Ref<platform::String> displayArtist,
                                                                  platform::Ref<platform::String> audioClusterId);

  [[nodiscard]] const platform::Ref<platform::String>& musicTitle() const { return musicTitle_; }
  [[nodiscard]] const platform::Ref<platform::String>& displayArtist() const { return displayArtist_; }
  [[nodiscard]] const platform::Ref<platform::String>& audioClusterId() const { return audioClusterId_; }

  /// Writes the three keys, nil strings included.
  void encodeWithCoder(platform::Coder& coder) const override;
  /// Reads each key the archive holds; an entry that is not a string reads as absent.
  void initWithCoder(const platform::Coder& coder);
  /// Registers "WXMusicStatusDataModel" for decoding; idempotent, any thread.
  static void registerForCoding();

  [[nodiscard]] const foundation::FieldTable& fieldTable() const override;
  [[nodiscard]] std::string className() const override { return "WXMusicStatusDataModel"; }

 private:
  platform::Ref<platform::String> musicTitle_;
  platform::Ref<platform::String> displayArtist_;
  platform::Ref<platform::String> audioClusterId_;
};

/// How a status note was made: an enumeration whose music case carries the creation request's
/// style information (an opaque object; nothing here builds one) and the music model.
class WXStatusCreationType final : public foundation::KVIvarBasedEqualityObject, public platform::Coding {
 public:
  enum Subtype : uint64_t { kDefault = 0, kLocation = 1, kMusic = 2, kQuietMode = 3 };

  WXStatusCreationType() = default;
  /// A creation type of `subtype`; the associated values belong to the music case only and are
  /// dropped for the others.
  [[nodiscard]] static platform::Ref<WXStatusCreationType> make(uint64_t subtype, platform::Id musicCreateInfo = nullptr,
                                                                platform::Ref<WXMusicStatusDataModel> musicDataModel = nullptr);
  /// newFromStatusResponseStatus: the subtype named by the response's status style ("default",
  /// "location", "music", "quiet_mode", compared exactly; anything else, nil included, is the
  /// default). A music note's model is made from the style information's music title, artist and
  /// audio cluster id, each an empty string when missing. Never null.
  [[nodiscard]] static platform::Ref<WXStatusCreationType> newFromStatusResponseStatus(const QMAPIStatusResponse* status);

  [[nodiscard]] uint64_t subtype() const { return subtype_; }
  [[nodiscard]] const platform::Id& music_createInfo() const { return musicCreateInfo_; }
  [[nodiscard]] const platform::Ref<WXMusicStatusDataModel>& music_dataModel() const { return musicDataModel_; }

  /// "CODED_SUBTYPE" with the subtype's name ("SUBTYPE_DEFAULT", ...); for the music case first
  /// "MUSIC_CREATE_INFO" and "MUSIC_DATA_MODEL". A subtype outside 0-3 writes nothing.
  void encodeWithCoder(platform::Coder& coder) const override;
  /// Null for a music case without a data model (the coder keeps no error), and null after the
  /// coder's `failWithError` (4864, "NSCocoaErrorDomain") for a missing or unknown subtype name.
  [[nodiscard]] static platform::Ref<WXStatusCreationType> initWithCoder(const platform::Coder& coder);
  [[nodiscard]] std::string classForCoder() const override { return "WXStatusCreationType"; }
  /// Registers "WXStatusCreationType" (and the music model) for decoding; idempotent, any thread.
  static void registerForCoding();

  [[nodiscard]] const foundation::FieldTable& fieldTable() const override;
  [[nodiscard]] std::string className() const override { return "WXStatusCreationType"; }

 private:
  uint64_t subtype_ = kDefault;
  platform::Id musicCreateInfo_;
  platform::Ref<WXMusicStatusDataModel> musicDataModel_;
};

class WXStatus final : public foundation::KVValueObject {
 public:
  WXStatus() = default;  // for decoding
  /// initWithEmoji:text:expiration:createdAt:type:authorPk:key:pk:dedupeId:statusCreationType:
  /// showNotificationIndicator: (every object is copied).
  [[nodiscard]] static platform::Ref<WXStatus> make(
      platform::Ref<platform::String> emoji, platform::Ref<platform::String> text, platform::Ref<platform::Date> expiration,
      platform::Ref<platform::Date> createdAt, platform::Ref<platform::String> type, platform::Ref<platform::String> authorPk,
      platform::Ref<platform::Number> key, platform::Ref<platform::String> pk, platform::Ref<platform::String> dedupeId,
      platform::Ref<WXStatusCreationType> statusCreationType, bool showNotificationIndicator);

  [[nodiscard]] bool showNotificationIndicator() const { return showNotificationIndicator_; }
  [[nodiscard]] const platform::Ref<platform::String>& emoji() const { return emoji_; }
  [[nodiscard]] const platform::Ref<platform::String>& text() const { return text_; }
  [[nodiscard]] const platform::Ref<platform::Date>& expiration() const { return expiration_; }
  [[nodiscard]] const platform::Ref<platform::Date>& createdAt() const { return createdAt_; }
  [[nodiscard]] const platform::Ref<platform::String>& type() const { return type_; }
  [[nodiscard]] const platform::Ref<platform::String>& authorPk() const { return authorPk_; }
  [[nodiscard]] const platform::Ref<platform::Number>& key() const { return key_; }
  [[nodiscard]] const platform::Ref<platform::String>& pk() const { return pk_; }
  [[nodiscard]] const platform::Ref<platform::String>& dedupeId() const { return dedupeId_; }
  [[nodiscard]] const platform::Ref<WXStatusCreationType>& statusCreationType() const { return statusCreationType_; }

  /// Writes every key, nil objects included.
  void encodeWithCoder(platform::Coder& coder) const override;
  /// Reads each key the archive holds. An entry of another class than its key's reads as absent,
  /// and so does a music creation type without its data model; a creation type with an unknown
  /// subtype fails the coding (see WXStatusCreationType::initWithCoder).
  void initWithCoder(const platform::Coder& coder);
  /// Registers "WXStatus", "WXStatusCreationType" and "WXMusicStatusDataModel"; idempotent.
  static void registerForCoding();

  [[nodiscard]] const foundation::FieldTable& fieldTable() const override;
  [[nodiscard]] std::string className() const override { return "WXStatus"; }

 private:
  bool showNotificationIndicator_ = false;
  platform::Ref<platform::String> emoji_;
  platform::Ref<platform::String> text_;
  platform::Ref<platform::Date> expiration_;
  platform::Ref<platform::Date> createdAt_;
  platform::Ref<platform::String> type_;
  platform::Ref<platform::String> authorPk_;
  platform::Ref<platform::Number> key_;
  platform::Ref<platform::String> pk_;
  platform::Ref<platform::String> dedupeId_;
  platform::Ref<WXStatusCreationType> statusCreationType_;
};
