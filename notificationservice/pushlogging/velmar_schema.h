// The structured-logging schema types of push logging and the payload encoder that turns a
// schema list into the plain dictionary an analytics event carries. The enumerations themselves
// (cases and wire values) are generated into push_logging_enums.h; reading them back from text
// or numbers is push_logging_vocabulary.h.
//
// Values travel as platform objects (they sit in user-info dictionaries next to payload values),
// so an enumeration case is boxed in a `VelmarEnumValue<E>` and a record is a
// `VelmarRecord<Schema>` holding its wire dictionary. Both answer `loggableValue()`, which is what
// the encoder asks for: a case gives its wire text (the 64-bit raw value for `MessagingFeature`),
// a record its dictionary.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notificationservice/pushlogging/push_logging_enums.h"
#include "platform/objects/object.h"

/// Adopted by every generated enumeration (through `VelmarEnumValue`).
class VelmarEnum {
 public:
  virtual ~VelmarEnum() = default;
  /// The case's wire value: a String, or a signed 64-bit Number for `MessagingFeature`.
  [[nodiscard]] virtual platform::Id loggableValue() const = 0;
};

/// Adopted by every generated record.
class VelmarStruct {
 public:
  virtual ~VelmarStruct() = default;
  /// The record's dictionary (text keys).
  [[nodiscard]] virtual platform::Id loggableValue() const = 0;
};

/// An enumeration case as an immutable object. Equal, and hashing alike, exactly when it holds
/// the same case of the same enumeration.
template <class E>
class VelmarEnumValue final : public platform::Object, public VelmarEnum {
  static_assert(PushLoggingEnumTraits<E>::kVelmar, "only the generated logging enumerations are boxed");

 public:
  using Traits = PushLoggingEnumTraits<E>;

  explicit VelmarEnumValue(E value) : value_(value) {}
  [[nodiscard]] static platform::Ref<VelmarEnumValue> make(E value) {
    return std::make_shared<VelmarEnumValue>(value);
  }

  [[nodiscard]] E value() const { return value_; }

  [[nodiscard]] platform::Id loggableValue() const override {
    auto wire = Traits::kWire[static_cast<size_t>(value_)];
    if constexpr (Traits::kIntegerWire) {
      return platform::Number::withLongLong(wire);
    } else {
      return platform::str(std::string(wire));
    }
  }

  [[nodiscard]] std::string className() const override { return std::string(Traits::kName); }
  [[nodiscard]] bool isEqual(const platform::Object& other) const override {
    auto* same = dynamic_cast<const VelmarEnumValue*>(&other);
    return same != nullptr && same->value_ == value_;
  }
  [[nodiscard]] size_t hash() const override { return static_cast<size_t>(value_); }
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override {
    return platform::describe(loggableValue());
  }

 private:
  E value_;
};

/// Boxes a case: `velmarValue(MessagingFeature::VANISH_MODE)`.
template <class E>
[[nodiscard]] platform::Ref<VelmarEnumValue<E>> velmarValue(E value) {
  return VelmarEnumValue<E>::make(value);
}

/// The case inside `object` when it is a boxed case of `E`; none for anything else (a wire text,
/// a number, a case of another enumeration). Stored attributes are found only by their own type.
template <class E>
[[nodiscard]] std::optional<E> velmarCase(const platform::Id& object) {
  auto boxed = platform::cast<VelmarEnumValue<E>>(object);
  if (!boxed) return std::nullopt;
  return boxed->value();
}

/// An ordered list of (wire key, value) pairs; a null value is an absent one. The keys of one
/// list are distinct.
using VelmarSchemaList = std::vector<std::pair<std::string, platform::Id>>;

/// The payload encoder. Absent values are left out (never null or a placeholder); each present
/// value is converted by the first shape its content matches:
///   1. an array of enumeration cases      -> array of their wire values, in order
///   2. an array of records                -> array of their dictionaries, in order
///   3. text -> enumeration case           -> same keys, wire values
///   4. text -> record                     -> same keys, dictionaries
///   5. text -> array of records           -> same keys, arrays of dictionaries
///   6. any other dictionary               -> keys replaced by their text form when every key has
///                                            one (text, numbers, booleans), else unchanged
///   7. anything else                      -> unchanged (a lone case or record too: builders
///                                            store a single value's wire text or dictionary)
/// Shapes look at content, not declared types: an empty array matches 1 and an empty dictionary
/// matches 3 (both stay empty). Only the value itself is converted; collections nested deeper
/// keep their contents, so a text -> array-of-cases dictionary keeps its cases. In shape 6 two
/// keys with one text form (1 and "1") keep one of the two values. Never fails; any thread.
[[nodiscard]] platform::Ref<platform::Dictionary> encodeSchemaPayload(const VelmarSchemaList& list);

/// The text form of a dictionary key in shape 6: text as is, integers in decimal, booleans as
/// "true"/"false", reals in shortest round-trip form with a ".0" when integral ("2.0", "0.5");
/// none for any other key.
[[nodiscard]] std::optional<std::string> velmarKeyText(const platform::Id& key);

// ---------------------------------------------------------------------------------------------
// Records

namespace KVStructuredLoggerTypes::Struct {
struct QmnotificationloggingdataSchema {
  static constexpr std::string_view kName = "Qmnotificationloggingdata";
  static constexpr std::array<std::string_view, 17> kKeys = {
      "ad_id", "batch_id", "comment_ids", "content_id", "kvt_string_template_hash",
      "kvt_string_template_message", "mentioned_content_ids", "mentioned_user_ids", "message_id",
      "ndid", "notification_behavior", "notification_channel", "notification_objective",
      "notification_type", "recipient_qm_id", "sender_qm_id", "trace_id"};
};
struct QmmessagingnotificationattributesSchema {
  static constexpr std::string_view kName = "Qmmessagingnotificationattributes";
  static constexpr std::array<std::string_view, 11> kKeys = {
      "consistent_thread_kvid", "feature_tags", "is_bg_account", "is_corvarrow",
      "messaging_debugging_data", "mitrace_id", "open_thread_id", "otid", "pellory_thread_id",
      "tarrow_thread_id", "transport_type"};
};
struct PushtraycontextSchema {
  static constexpr std::string_view kName = "Pushtraycontext";
  static constexpr std::array<std::string_view, 9> kKeys = {
      "displayed_timestamp", "group_local_id", "is_group_summary", "is_grouped", "notification_type",
      "tray_group_id", "tray_ndid", "tray_position", "user_local_id"};
};
struct PushtraystateSchema {
  static constexpr std::string_view kName = "Pushtraystate";
  static constexpr std::array<std::string_view, 3> kKeys = {"count", "group_count", "tray_context"};
};
struct NotificationinterruptionleveldataSchema {
  static constexpr std::string_view kName = "Notificationinterruptionleveldata";
  static constexpr std::array<std::string_view, 11> kKeys = {
      "android_adds_to_status_bar", "android_heads_up_enabled", "heads_up_enabled", "ios_announces",
      "ios_breaks_focus_mode", "ios_bypasses_mute", "ios_designation", "ios_designation_label",
      "ios_lights_up_screen", "sound_enabled", "vibration_enabled"};
};
struct BadgingcategorydataSchema {
  static constexpr std::string_view kName = "Badgingcategorydata";
  static constexpr std::array<std::string_view, 2> kKeys = {"badge_count", "category_values"};
};
/// Nothing in this system fills it, so it declares no keys.
struct BadgingcategorydataCategoryValuesSchema {
  static constexpr std::string_view kName = "BadgingcategorydataCategoryValues";
  static constexpr std::array<std::string_view, 0> kKeys = {};
};
}  // namespace KVStructuredLoggerTypes::Struct

/// A generated record: one stored dictionary from its wire keys to values. Two records are equal,
/// and hash alike, when they are of the same record type and their dictionaries are equal.
template <class Schema>
class VelmarRecord final : public platform::Object, public VelmarStruct {
 public:
  explicit VelmarRecord(platform::Ref<platform::Dictionary> dictionary) : dictionary_(std::move(dictionary)) {}

  /// Fills the record from its schema list through the payload encoder, so absent values are
  /// absent keys. Pairs whose key the schema does not declare are left out.
  [[nodiscard]] static platform::Ref<VelmarRecord> fromSchemaList(const VelmarSchemaList& list) {
    VelmarSchemaList declared;
    declared.reserve(list.size());
    for (const auto& pair : list) {
      if (isDeclared(pair.first)) declared.push_back(pair);
    }
    return std::make_shared<VelmarRecord>(encodeSchemaPayload(declared));
  }
  [[nodiscard]] static bool isDeclared(std::string_view key) {
    for (auto declared : Schema::kKeys) {
      if (declared == key) return true;
    }
    return false;
  }

  [[nodiscard]] const platform::Ref<platform::Dictionary>& dictionary() const { return dictionary_; }
  [[nodiscard]] platform::Id loggableValue() const override { return dictionary_; }

  [[nodiscard]] std::string className() const override { return std::string(Schema::kName); }
  [[nodiscard]] bool isEqual(const platform::Object& other) const override {
    auto* same = dynamic_cast<const VelmarRecord*>(&other);
    return same != nullptr && dictionary_->isEqual(*same->dictionary_);
  }
  [[nodiscard]] size_t hash() const override { return dictionary_->hash(); }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override {
    return dictionary_->descriptionWithIndent(level);
  }

 private:
  platform::Ref<platform::Dictionary> dictionary_;
};

namespace KVStructuredLoggerTypes::Struct {
using Qmnotificationloggingdata = VelmarRecord<QmnotificationloggingdataSchema>;
using Qmmessagingnotificationattributes = VelmarRecord<QmmessagingnotificationattributesSchema>;
using Pushtraycontext = VelmarRecord<PushtraycontextSchema>;
using Pushtraystate = VelmarRecord<PushtraystateSchema>;
using Notificationinterruptionleveldata = VelmarRecord<NotificationinterruptionleveldataSchema>;
using Badgingcategorydata = VelmarRecord<BadgingcategorydataSchema>;
using BadgingcategorydataCategoryValues = VelmarRecord<BadgingcategorydataCategoryValuesSchema>;
}  // namespace KVStructuredLoggerTypes::Struct

/// Module and requested latency (seconds) of a structured-logging event. Push logging passes the
/// caller's container module and 300.0 for every event.
struct KVStructuredLoggingEventConfig {
  std::string module;
  double requestedLatency = 0;
};

// ---------------------------------------------------------------------------------------------
// Push tray contexts

/// One delivered notification of a push tray lookup.
struct QMPushTrayContextModel {
  int64_t trayPosition = 0;                     // index in the delivered list, from 0
  std::optional<std::string> notificationType;  // user-info "c"
  std::optional<int64_t> groupLocalId;          // local number of the thread identifier
  std::optional<int64_t> userLocalId;           // local number of the recipient user id
  int64_t displayedTimestamp = 0;               // delivery date, whole seconds since 1970
};

/// One `Pushtraycontext` per model, in order. "is_grouped" is true unless the list holds exactly
/// one model; "is_group_summary", "tray_group_id" and "tray_ndid" are never set.
[[nodiscard]] std::vector<platform::Ref<KVStructuredLoggerTypes::Struct::Pushtraycontext>> buildPushTrayContexts(
    const std::vector<QMPushTrayContextModel>& models);
