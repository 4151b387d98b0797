// Mappings onto the push-logging vocabulary; see push_logging_vocabulary.h.
#include "notificationservice/pushlogging/push_logging_vocabulary.h"

QMNotificationAppStateEnum pushLoggingEnumFromNumber(const platform::Ref<platform::Number>& number) {
  // The platform numbers its states active, inactive, background; the logging vocabulary lists
  // them alphabetically, so the mapping is explicit rather than by case number.
  if (!number) return QMNotificationAppStateEnum::UNKNOWN;
  switch (number->longLongValue()) {
    case 0:
      return QMNotificationAppStateEnum::ACTIVE;
    case 1:
      return QMNotificationAppStateEnum::INACTIVE;
    case 2:
      return QMNotificationAppStateEnum::BACKGROUND;
    default:
      return QMNotificationAppStateEnum::UNKNOWN;
  }
}

QMNotificationActionIdEnum actionIdFromIdentifier(std::string_view identifier) {
  return pushLoggingEnumFromWire<QMNotificationActionIdEnum>(identifier).value_or(
      QMNotificationActionIdEnum::UNKNOWN);
}

std::optional<QMNotificationRevokeReasonEnum> revokeReasonFromText(std::string_view text) {
  // "edit_message" is a case of the vocabulary but not a reason a revoke event reports.
  auto reason = pushLoggingEnumFromWire<QMNotificationRevokeReasonEnum>(text);
  if (reason == QMNotificationRevokeReasonEnum::EDIT_MESSAGE) return std::nullopt;
  return reason;
}
