// Push payload accessors and the logging-data schema lists; contracts in push_payload_accessors.h.
#include "notificationservice/pushlogging/push_payload_accessors.h"

#include <limits>
#include <map>

#include "foundation/collection_extensions.h"
#include "foundation/url_from_string.h"
#include "platform/app/bundle.h"
#include "platform/url/url.h"
#include "support/json/json_serialization.h"

using platform::cast;
using platform::Dictionary;
using platform::Id;
using platform::Number;
using platform::Ref;
using platform::String;

namespace Enum = KVStructuredLoggerTypes::Enum;

namespace {

// Shared body of the four enumeration accessors below, which differ only in the key they read and
// the enumeration they ask for.
template <class E>
std::optional<E> attribute(const PushPayload& payload, const char* key) {
  return velmarCase<E>(payload.objectForKey(key));
}

/// A Number made from an integer that fits signed 64 bits.
std::optional<int64_t> integerValue(const Id& object) {
  auto number = cast<Number>(object);
  if (!number) return std::nullopt;
  // The stored kind is checked before the value is read, so a boolean true does not pass as 1 and
  // 2.5 does not pass as 2.
  switch (number->kind()) {
    case Number::Kind::Signed:
      return number->longLongValue();
    case Number::Kind::Unsigned:
      // The comparison is made in unsigned arithmetic, before the cast. Anything above
      // 9223372036854775807 gives none instead of wrapping to a negative number.
      if (number->unsignedLongLongValue() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<int64_t>(number->unsignedLongLongValue());
    default:
      return std::nullopt;  // booleans and reals are not integers here
  }
}

/// An integer, or text holding a decimal integer.
std::optional<int64_t> int64Value(const Id& object) {
  // Text is settled by the parser alone: "42" gives 42, while "42a" gives none and never reaches
  // the number branch.
  if (auto text = cast<String>(object)) return parseDecimalInt64(text->utf8());
  return integerValue(object);
}

/// The last path component of a URL path, as the platform gives it: a trailing "/" is ignored.
std::string lastPathComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // For "/direct_v2/" the loop leaves "/direct_v2" and the part after the slash is "direct_v2". A
  // lone "/" is returned as it is, since cutting it would give an empty name; an empty path stays
  // empty.
  auto slash = path.rfind('/');
  if (slash == std::string::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

// How a caller wants its query read. `missingValue` stands in for an item that has a name but no
// value. It is used as written, without decoding, and must not be null because a string is built
// from it.
struct QueryReading {
  bool plusIsSpace;
  const char* missingValue;
};

/// The name → value map of components' percent-encoded query items, in query order (the last item
/// of a name wins); none when the components have no query. Items whose name or value does not
/// decode (a bad escape, bytes that are not UTF-8) are skipped.
std::optional<std::map<std::string, std::string>> queryDictionary(const platform::URLComponents& components,
                                                                  QueryReading reading) {
  auto items = components.percentEncodedQueryItems();
  if (!items) return std::nullopt;
  std::map<std::string, std::string> result;
  auto decode = [&](std::string text) {
    // Plus signs are replaced before percent-decoding, so an escaped plus survives: "a+b%2Bc"
    // becomes "a b+c". In the reverse order both would turn into spaces.
    if (reading.plusIsSpace) {
      for (char& c : text) {
        if (c == '+') c = ' ';
      }
    }
    return platform::percentDecode(text);
  };
  for (auto& item : *items) {
    auto name = decode(std::move(item.name));
    if (!name) continue;
    // An absent value and an undecodable one part ways here: the first takes `missingValue`, the
    // second becomes none and is skipped by the next line.
    std::optional<std::string> value = item.value ? decode(std::move(*item.value)) : reading.missingValue;
    if (!value) continue;
    // Assignment overwrites earlier items, so "x=1&x=2" gives "2". A skipped item never gets here,
    // so in "x=5&x=%zz" the earlier "5" stays.
    result[*name] = std::move(*value);
  }
  return result;
}

// None means that there is no query or no readable item of that name. An item with an empty value
// is still found and gives empty text.
std::optional<std::string> valueInQuery(const platform::URLComponents& components, QueryReading reading,
                                        const std::string& name) {
  auto query = queryDictionary(components, reading);
  if (!query) return std::nullopt;
  auto found = query->find(name);
  if (found == query->end()) return std::nullopt;
  return found->second;
}

/// "qm" as a URL whose last path component is "direct_v2", else null.
Ref<platform::URL> directLandingLink(const PushPayload& payload) {
  auto link = cast<String>(payload.objectForKey("qm"));
  if (!link) return nullptr;
  auto url = foundation::QMURLFromString(link, false);
  // Only the last path component decides; the query is left for the caller to read from the
  // returned URL.
  if (!url || lastPathComponent(url->path()) != "direct_v2") return nullptr;
  return url;
}

// Tests whether a value is present, not whether it is non-zero, so 0 becomes a number object and
// only none becomes null.
Id numberOrNil(const std::optional<int64_t>& value) {
  return value ? Id(platform::num(static_cast<long long>(*value))) : nullptr;
}

// Empty text counts as present and becomes an empty string object, not null.
Id textOrNil(const std::optional<std::string>& value) {
  return value ? Id(platform::str(*value)) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Accessors

std::optional<Enum::QmNotificationEventsPushChannelTypeEnum> pushChannelTypeFromPayload(const PushPayload& payload) {
  return attribute<Enum::QmNotificationEventsPushChannelTypeEnum>(payload, kPushLoggingPushTypeKey);
}

std::optional<Enum::QmNotificationPlatformEnum> platformFromPayload(const PushPayload& payload) {
  return attribute<Enum::QmNotificationPlatformEnum>(payload, kPushLoggingPlatformTypeKey);
}

std::optional<Enum::QmNotificationRenderTargetEnum> renderTargetFromPayload(const PushPayload& payload) {
  return attribute<Enum::QmNotificationRenderTargetEnum>(payload, kPushLoggingRenderTargetKey);
}

std::optional<Enum::QmNotificationAppStartupTypeEnum> appStartupTypeFromPayload(const PushPayload& payload) {
  return attribute<Enum::QmNotificationAppStartupTypeEnum>(payload, kPushLoggingAppStartupTypeKey);
}

// An absent key or a value that is not an array gives none, while an empty array gives an empty
// list, so callers can tell the two apart.
std::optional<std::vector<Enum::MessagingFeature>> featureTagsFromPayload(const PushPayload& payload) {
  auto array = cast<platform::Array>(payload.objectForKey(kPushLoggingFeatureTagsKey));
  if (!array) return std::nullopt;
  std::vector<Enum::MessagingFeature> features;
  features.reserve(array->count());
  for (const auto& element : *array) {
    auto feature = velmarCase<Enum::MessagingFeature>(element);
    if (!feature) return std::nullopt;  // one stranger makes the whole list unreadable
    features.push_back(*feature);
  }
  return features;
}

std::optional<uint64_t> interruptionLevelFromPayload(const PushPayload& payload) {
  auto level = integerValue(payload.objectForKey(kPushLoggingInterruptionLevelKey));
  // Negative levels are refused before the cast, which would turn -1 into 18446744073709551615.
  // There is no upper limit here: 7 is returned, and `interruptionLevelDesignationLabel` is what
  // turns it away.
  if (!level || *level < 0) return std::nullopt;
  return static_cast<uint64_t>(*level);
}

// Only a boolean true counts; the number 1 and the text "true" both give false.
bool isTarrowFromPayload(const PushPayload& payload) {
  auto flag = cast<Number>(payload.objectForKey("is_tarrow"));
  return flag && flag->isBool() && flag->boolValue();
}

// Accepts other forms than `isTarrowFromPayload`: the exact text "true" or the integer 1. A
// boolean true gives false, because `integerValue` yields none for booleans and none never equals
// 1.
bool isCorvarrowFromPayload(const PushPayload& payload) {
  Id value = payload.objectForKey("is_corvarrow");
  if (auto text = cast<String>(value)) return text->utf8() == "true";
  return integerValue(value) == 1;
}

// Numbers are not turned into text: a numeric value gives none, and an empty text is returned as
// present.
std::optional<std::string> stringPayloadValueForKey(const PushPayload& payload, std::string_view key) {
  auto text = cast<String>(payload.objectForKey(key));
  if (!text) return std::nullopt;
  return text->utf8();
}

std::optional<int64_t> int64PayloadValueForKey(const PushPayload& payload, std::string_view key) {
  return int64Value(payload.objectForKey(key));
}

std::optional<int64_t> recipientUserIdFromPayload(const PushPayload& payload) {
  Id u = payload.objectForKey("u");
  // The presence of "u" decides, not its readability. With "u" set to "abc" and "qmid" to "5" the
  // result is none, not 5.
  if (u) return int64Value(u);
  return int64PayloadValueForKey(payload, "qmid");
}

std::optional<int64_t> pushTokenUserIdFromPayload(const PushPayload& payload) {
  auto tokens = cast<Dictionary>(payload.objectForKey("tkids"));
  if (!tokens) return std::nullopt;
  // Read with `integerValue`, so unlike the recipient id, a decimal text such as "77" is not
  // accepted here.
  return integerValue(tokens->objectForKey("APNS"));
}

std::optional<std::string> pushInfraNotifIdFromPayload(const PushPayload& payload) {
  auto pim = cast<Dictionary>(payload.objectForKey("pim"));
  // The check covers the whole dictionary, so one key that is not text discards it even when
  // "pjid" itself is readable.
  if (!pim || !foundation::hasOnlyTextKeys(*pim)) return std::nullopt;
  auto id = cast<String>(pim->objectForKey("pjid"));
  if (!id) return std::nullopt;
  return id->utf8();
}

// "bc" holds JSON text, not a dictionary, and is parsed anew on each call. JSON whose root is an
// array or a plain value gives null.
Ref<Dictionary> badgeCountsFromPayload(const PushPayload& payload) {
  auto text = cast<String>(payload.objectForKey("bc"));
  if (!text) return nullptr;
  // Parse errors are of no interest to the caller: no badge counts.
  auto parsed = cast<Dictionary>(support::json::QMJSONSerialization::JSONObjectWithData(text->utf8(), 0, nullptr));
  if (!parsed || !foundation::hasOnlyTextKeys(*parsed)) return nullptr;
  return parsed;
}

// With "bc" holding {"ac":3}, the key "ac" gives 3. Each call parses the text again, so to read
// several keys take the dictionary from `badgeCountsFromPayload` once.
std::optional<int64_t> badgeCountPayloadValueForKey(const PushPayload& payload, std::string_view key) {
  auto counts = badgeCountsFromPayload(payload);
  if (!counts) return std::nullopt;
  return int64Value(counts->objectForKey(key));
}

std::optional<std::string> landingFnCTokenFromPayload(const PushPayload& payload) {
  auto landing = cast<String>(payload.objectForKey("qm"));
  if (!landing) return std::nullopt;
  platform::URLComponents components;
  // The whole landing text is set as the query, with no URL parsing and no "direct_v2" check.
  // "direct_v2?x=5&fnc_token=abc" splits at "&", so the token is found as an item of its own.
  components.setQuery(landing->utf8());
  return valueInQuery(components, {.plusIsSpace = true, .missingValue = ""}, "fnc_token");
}

std::optional<std::string> messageIdFromLandingLink(const PushPayload& payload) {
  auto url = directLandingLink(payload);
  if (!url) return std::nullopt;
  // A bare "x" without "=" reads as "1", and plus signs in the id are kept as they are.
  return valueInQuery(platform::URLComponents::withURL(*url), {.plusIsSpace = false, .missingValue = "1"}, "x");
}

// Takes one optional sign followed by digits only: "+7" and "007" give 7, while "", "-", " 7" and
// "7.0" give none.
std::optional<int64_t> parseDecimalInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value than the positive side.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Checks that the next step fits before doing it, as signed overflow is undefined. With value
    // at -922337203685477580, digit 8 passes and lands exactly on the minimum; for digit 9 the
    // bound is -922337203685477579, so the text is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // Unsigned "9223372036854775808" ends at the minimum, whose negation does not fit. The same
  // digits after "-" were already returned above.
  if (value == kMin) return std::nullopt;
  return -value;
}

// ---------------------------------------------------------------------------------------------
// Logging data

VelmarSchemaList buildPushNotificationLoggingData(const PushPayload& payload) {
  // Counts only an integer 1 under "content-available"; a boolean true or the text "1" leaves the
  // behavior at 0.
  auto contentAvailable = [&]() -> bool {
    auto aps = cast<Dictionary>(payload.objectForKey("aps"));
    return aps && integerValue(aps->objectForKey("content-available")) == 1;
  };
  // Missing input is handled per field. "ndid" and "notification_type" fall back to
  // `kPushLoggingEmptyOrNull` and the recipient to 0, so an unreadable recipient looks like id 0.
  // Message, sender and trace ids become null. The objective depends only on "rid" being present,
  // whatever its value.
  return {
      {"ad_id", nullptr},
      {"batch_id", nullptr},
      {"comment_ids", nullptr},
      {"content_id", nullptr},
      {"kvt_string_template_hash", nullptr},
      {"kvt_string_template_message", nullptr},
      {"mentioned_content_ids", nullptr},
      {"mentioned_user_ids", nullptr},
      {"message_id", textOrNil(messageIdFromLandingLink(payload))},
      {"ndid", platform::str(stringPayloadValueForKey(payload, "pi").value_or(kPushLoggingEmptyOrNull))},
      {"notification_behavior", platform::num(contentAvailable() ? 1LL : 0LL)},
      {"notification_channel", platform::num(1LL)},
      {"notification_objective", payload.objectForKey("rid") ? Id(platform::num(0LL)) : nullptr},
      {"notification_type", platform::str(stringPayloadValueForKey(payload, "c").value_or(kPushLoggingEmptyOrNull))},
      {"recipient_qm_id", platform::num(static_cast<long long>(recipientUserIdFromPayload(payload).value_or(0)))},
      {"sender_qm_id", numberOrNil(int64PayloadValueForKey(payload, "s"))},
      {"trace_id", textOrNil(stringPayloadValueForKey(payload, "ti"))},
  };
}

std::optional<std::string_view> interruptionLevelDesignationLabel(uint64_t level) {
  switch (level) {
    case 0:
      return "passive";
    case 1:
      return "active";
    case 2:
      return "time-sensitive";
    case 3:
      return "critical";
    default:
      return std::nullopt;
  }
}

std::optional<VelmarSchemaList> buildAlertBehaviorData(const PushPayload& payload) {
  auto level = interruptionLevelFromPayload(payload);
  if (!level) return std::nullopt;
  auto label = interruptionLevelDesignationLabel(*level);
  // A level without a label, such as 7, drops the whole structure instead of giving one with a
  // null label.
  if (!label) return std::nullopt;
  return VelmarSchemaList{
      {"android_adds_to_status_bar", nullptr},
      {"android_heads_up_enabled", nullptr},
      {"heads_up_enabled", nullptr},
      {"ios_announces", nullptr},
      {"ios_breaks_focus_mode", nullptr},
      {"ios_bypasses_mute", nullptr},
      {"ios_designation", nullptr},
      {"ios_designation_label", platform::str(std::string(*label))},
      {"ios_lights_up_screen", nullptr},
      {"sound_enabled", nullptr},
      {"vibration_enabled", nullptr},
  };
}

// A count of 0 is kept as a number, and only an unknown count becomes null. `categoryValues` is
// passed through as given.
VelmarSchemaList buildBadgingCategoryData(
    std::optional<int64_t> badgeCount,
    const Ref<KVStructuredLoggerTypes::Struct::BadgingcategorydataCategoryValues>& categoryValues) {
  return {{"badge_count", numberOrNil(badgeCount)}, {"category_values", categoryValues}};
}

// The first matching rule wins, so the order matters: a broadcast category gives `DIRECT_PUBLIC`
// even when the payload also carries "is_tarrow" or a direct link. The flags in turn outrank the
// link, and `CORVANE` is what remains.
Enum::QmNotificationPlatformEnum messagingPlatformForContent(const platform::NotificationContent& content) {
  const std::string& category = content.categoryIdentifier();
  if (category == "direct_v2_broadcast_chat_creation" || category == "direct_v2_broadcast_chat_new_message") {
    return Enum::QmNotificationPlatformEnum::DIRECT_PUBLIC;
  }
  // Dereferenced without a check, so the content must have a user info dictionary.
  const auto& payload = *content.userInfo();
  if (isTarrowFromPayload(payload) || isCorvarrowFromPayload(payload)) {
    return Enum::QmNotificationPlatformEnum::DIRECT_PRIVATE;
  }
  if (directLandingLink(payload)) return Enum::QmNotificationPlatformEnum::DIRECT_OPEN;
  return Enum::QmNotificationPlatformEnum::CORVANE;
}

// Works on a mutable copy, so the content keeps its own user info. A platform value already under
// the key is replaced, and `platformFromPayload` reads that same key from the result.
Ref<Dictionary> setMessagingPlatformInPayload(const platform::NotificationContent& content) {
  auto payload = platform::cast<platform::MutableDictionary>(content.userInfo()->mutableCopy());
  payload->setObject(velmarValue(messagingPlatformForContent(content)), kPushLoggingPlatformTypeKey);
  // Copied once more so that callers receive an immutable dictionary.
  return cast<Dictionary>(payload->copy());
}

std::optional<std::string> clientTokenFromBundle() {
  return platform::Bundle::mainBundle()->infoString("HalvernClientToken");
}

// Object form of `clientTokenFromBundle`, with null in place of none when the bundle has no such
// entry.
platform::Id clientTokenFromBundlePlugin() {
  auto token = clientTokenFromBundle();
  return token ? Id(platform::str(std::move(*token))) : nullptr;
}
