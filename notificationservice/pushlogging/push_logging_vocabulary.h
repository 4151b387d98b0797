// Reading push-logging vocabulary values back: case lookup by wire value or case number, and the
// three mappings with rules of their own (application state from a platform number, tapped action
// from its identifier, revoke reason from its text). The enumerations and their wire values are
// generated from push_logging_enums.manifest into push_logging_enums.h; their object form and the
// payload encoder are in velmar_schema.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "notificationservice/pushlogging/push_logging_enums.h"
#include "platform/objects/object.h"

/// The case whose wire value is `wire` (exact, case-sensitive), or none. Text enumerations take
/// text, `MessagingFeature` its 64-bit raw value.
template <class E>
[[nodiscard]] constexpr std::optional<E> pushLoggingEnumFromWire(
    typename decltype(PushLoggingEnumTraits<E>::kWire)::value_type wire) {
  const auto& table = PushLoggingEnumTraits<E>::kWire;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] == wire) return static_cast<E>(i);
  }
  return std::nullopt;
}

/// The case numbered `number` (declaration order from 0), or none outside the cases. This is how
/// `QMNotificationLoggingSource` is made from its integer raw value.
template <class E>
[[nodiscard]] constexpr std::optional<E> pushLoggingEnumFromCaseNumber(int64_t number) {
  if (number < 0 || static_cast<uint64_t>(number) >= PushLoggingEnumTraits<E>::kCount) return std::nullopt;
  return static_cast<E>(number);
}

/// The application state of an event from the platform's application-state number, by its
/// integer value: 0 "active", 1 "inactive", 2 "background"; any other value (negative ones
/// included) and no number give "unknown". "foreground" is never produced.
[[nodiscard]] QMNotificationAppStateEnum pushLoggingEnumFromNumber(const platform::Ref<platform::Number>& number);

/// The tapped action for an action identifier: exact, case-sensitive match against the wire
/// texts; anything else (an empty text, "like") gives `UNKNOWN`.
[[nodiscard]] QMNotificationActionIdEnum actionIdFromIdentifier(std::string_view identifier);

/// The revoke reason for a reason text: "unsend", "expired", "thread_entry" and "app_start" give
/// their case; every other text, "edit_message" included, gives none (the event then carries no
/// revoke reason).
[[nodiscard]] std::optional<QMNotificationRevokeReasonEnum> revokeReasonFromText(std::string_view text);
