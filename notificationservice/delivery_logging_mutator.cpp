// The delivery-logging mutator: reads the push payload's logging keys, builds the
// "messaging_notification_event" record and logs it. Contract in delivery_logging_mutator.h.
#include "notificationservice/delivery_logging_mutator.h"

#include <string>

#include "analytics/analytics_logging.h"
#include "registry/socket_records.h"

namespace {

using platform::Id;
using platform::Ref;

using LoggerFunction = Id();

// Turns one push's user info into an analytics record, logs it and passes the content on.
// deliveryLoggingRun tests the payload's log flag, fills the record from a registered fields
// provider or else from the payload, and gives it to messagingNotificationEventLog, which finds
// the logger. The lookup helpers take a null dictionary and return null for it, so a missing
// nested dictionary flows through as an absent value without a check at each step.
constexpr uint64_t kEventTag = 1;
constexpr double kRequestedLatencySeconds = 300.0;

Ref<platform::Dictionary> userInfoOf(const Ref<platform::NotificationContent>& content) {
  return content ? content->userInfo() : nullptr;
}

// A value of another type under the key becomes null in the cast, so a malformed "aps" or "pim"
// reads the same as a missing one.
Ref<platform::Dictionary> dictionaryFor(const Ref<platform::Dictionary>& dictionary, const char* key) {
  return dictionary ? platform::cast<platform::Dictionary>(dictionary->objectForKey(key)) : nullptr;
}

Id valueFor(const Ref<platform::Dictionary>& dictionary, const char* key) {
  return dictionary ? dictionary->objectForKey(key) : nullptr;
}

Ref<platform::String> stringFor(const Ref<platform::Dictionary>& dictionary, const char* key) {
  return platform::cast<platform::String>(valueFor(dictionary, key));
}

Id apsCategory(const Ref<platform::Dictionary>& userInfo) { return valueFor(dictionaryFor(userInfo, "aps"), "category"); }

std::string describeOrNull(const Id& value) { return value ? value->description() : "(null)"; }

}  // namespace

Ref<platform::Dictionary> KVMessagingNotificationEvent::payload() const {
  auto out = platform::MutableDictionary::make();
  auto put = [&](const char* key, const Id& value) {
    if (value) out->setObject(value, key);
  };
  put("carrier", carrier);
  put("channel", channel);
  put("extra_info", extraInfo);
  put("qm_nse_user_id", qmNseUserId);
  // The optional is tested, not the number in it: a stored 0 is still written, and only an unset
  // optional drops the key.
  if (memoryUsageBytes) put("memory_usage_bytes", platform::num(static_cast<long long>(*memoryUsageBytes)));
  put("message_id", messageId);
  put("message_type_id", messageTypeId);
  put("notif_event", notifEvent);
  put("notif_event_log_flag", notifEventLogFlag);
  put("notif_id", notifId);
  put("notif_type", notifType);
  put("pi_nid", piNid);
  if (pushUsecaseId) put("push_usecase_id", platform::num(static_cast<long long>(*pushUsecaseId)));
  put("unified_notif_type", unifiedNotifType);
  return out;
}

bool shouldLogReceivedPush(const Ref<platform::NotificationContent>& content) {
  auto flag = stringFor(dictionaryFor(userInfoOf(content), "pim"), "l");
  // The comparison is on text, so a flag of "00" still logs, and so does the number 0, which fails
  // the string cast.
  return !(flag && flag->utf8() == "0");
}

Id notificationTypeFromPayload(const Ref<platform::NotificationContent>& content) {
  auto userInfo = userInfoOf(content);
  // With "nc" inside "p" and a "t" at the top level, the top-level "t" wins; "nc" is reached only
  // when the other three are absent.
  if (auto p = dictionaryFor(userInfo, "p")) {
    if (Id type = p->objectForKey("t")) return type;
    if (Id category = apsCategory(userInfo)) return category;
    if (Id type = valueFor(userInfo, "t")) return type;
    return p->objectForKey("nc");
  }
  if (Id category = apsCategory(userInfo)) return category;
  return valueFor(userInfo, "t");
}

std::string deliveryLoggingExtraInfo(const Ref<platform::Dictionary>& userInfo) {
  // Only presence counts, whatever the value. A payload holding just "ep" gives "isEncrypted: 1,
  // isHPKEEncrypted: 0, t: (null), category: (null)" and then the log site.
  const bool encrypted = valueFor(userInfo, "ep") != nullptr;
  const bool hpkeEncrypted = valueFor(userInfo, "hep") != nullptr;
  return "isEncrypted: " + std::to_string(encrypted ? 1 : 0) +
         ", isHPKEEncrypted: " + std::to_string(hpkeEncrypted ? 1 : 0) + ", t: " + describeOrNull(valueFor(userInfo, "t")) +
         ", category: " + describeOrNull(apsCategory(userInfo)) + ", log_site: KVPushReliabilityLogger";
}

void messagingNotificationEventLog(const KVMessagingNotificationEvent& event) {
  auto records = socketRecords<FunctionRecord>(0x400A843E);
  if (records.empty()) return;
  // Keeps the logger object owned until the function returns, since the cast below yields only a
  // raw pointer.
  Id loggerObject = XPluginsInvokeFunctionIndex<LoggerFunction>(records.front().function);
  KVAnalyticsLogging* logger = KVAnalyticsLoggingCast(loggerObject);
  if (logger == nullptr) return;

  KVStructuredLogEventMetadata metadata;
  KVStructuredLogEventConfig options;
  options.eventTag = kEventTag;
  options.requestedLatency = kRequestedLatencySeconds;
  KVStructuredLogEventMetadataApplyLogOptions(metadata, options);
  // The payload block may run later on the logger's thread: it owns a copy of the record.
  logger->logUntypedEvent(kMessagingNotificationEventName, metadata, [event] { return event.payload(); });
}

void deliveryLoggingRun(const Ref<KVPushmendPluginContent>& pluginContent) {
  if (!pluginContent) return;
  const Ref<platform::MutableNotificationContent>& content = pluginContent->content();
  if (shouldLogReceivedPush(content)) {
    auto userInfo = userInfoOf(content);
    auto pim = dictionaryFor(userInfo, "pim");
    auto useCase = stringFor(pim, "ui");

    KVMessagingNotificationEvent event;
    event.notifEvent = platform::str("notif_received_push");
    event.notifEventLogFlag = stringFor(pim, "l");
    event.piNid = stringFor(pim, "pjid");
    // A missing "ui" is stored as 0 rather than left unset, so the record still carries
    // "push_usecase_id".
    event.pushUsecaseId = useCase ? useCase->integerValue() : 0;

    KVMessagingNotificationEventFields fields;
    // A provider replaces the payload reading entirely: what it leaves null is not filled in from
    // the payload. Only the first record is asked.
    if (auto providers = socketRecords<FunctionRecord>(0x0C78958D); !providers.empty()) {
      fields = XPluginsInvokeFunctionIndex<KVMessagingNotificationEventFieldsFunction>(providers.front().function,
                                                                                       content);
    } else {
      Id pnid = valueFor(userInfo, "pnid");
      // The placeholder keeps "notif_id" in the record when the push has no "pnid".
      fields.notificationId = pnid ? pnid : platform::str("INVALID_ID");
      fields.messageId = valueFor(dictionaryFor(userInfo, "p"), "n");
      fields.notificationType = notificationTypeFromPayload(content);
      fields.extraInfo = platform::str(deliveryLoggingExtraInfo(userInfo));
    }
    event.notifId = fields.notificationId;
    event.messageId = fields.messageId;
    event.notifType = fields.notificationType;
    event.extraInfo = fields.extraInfo;
    // The payload branch sets no carrier, channel or extension user, so those keys are left out of
    // its records.
    event.carrier = fields.carrier;
    event.channel = fields.channel;
    // An absent reading is logged as 0, not left out.
    event.memoryUsageBytes = fields.memoryUsage ? fields.memoryUsage->longLongValue() : 0;
    event.qmNseUserId = fields.extensionUserId;
    messagingNotificationEventLog(event);
  }
  // Stands outside the logging condition, so the content moves on even when the payload turned
  // logging off.
  if (const auto& completion = pluginContent->completion()) completion(content);
}
