// QMUser's assembled objects: records and models built from several generated fields (business
// information, the status note, the active fundraisers, the broadcast-chat preferences, the
// gating dictionary). Each is a
// pure function of the record's current fields; setters write through the generated setters.
#include <cstdlib>
#include <string>

#include "apimodels/models/profile_models.h"
#include "apimodels/models/status_models.h"
#include "apimodels/runtime/value_semantics.h"
#include "apimodels/user/qm_user.h"
#include "foundation/collection_extensions.h"
#include "platform/formats/json.h"
#include "support/json/json_serialization.h"

using platform::Ref;

namespace {

// A null text and an empty one both count as no text; the null test comes first because utf8()
// would otherwise be called through a null reference.
bool hasText(const Ref<platform::String>& text) { return text && !text->utf8().empty(); }

// The date `seconds` (a text of seconds since 1970) names; nil without one.
Ref<platform::Date> dateFromSecondsText(const Ref<platform::String>& seconds) {
  // Absent seconds give nil, which status() passes on as a missing date rather than failing the
  // whole note.
  if (!seconds) return nullptr;
  const std::string text = seconds->utf8();
  // strtod moves `end` past the number it read and leaves it at the start when there is none. So
  // "" and "abc" give nil instead of the date 1970-01-01 that a plain 0 would name, while "0" does
  // give that date and "1700000000.5" keeps its half second.
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return nullptr;
  return platform::Date::withTimeIntervalSince1970(value);
}

}  // namespace

// The user must have business tools and the label bundle must carry a non-empty contact bar text.
// The app id, URL and partner are passed on as they are and may be null in the result.
Ref<QMBusinessInstantExperienceInfo> QMUser::ixInfo() {
  if (!hasBusinessTools()) return nullptr;
  auto labelBundle = _private_kvPageCallToActionIxLabelBundle();
  if (!labelBundle || !hasText(labelBundle->contactBar())) return nullptr;
  return QMBusinessInstantExperienceInfo::make(labelBundle, _private_kvPageCallToActionIxAppId(),
                                               _private_kvPageCallToActionIxUrl(),
                                               _private_kvPageCallToActionIxPartner());
}

// Spreads the info over the four fields that ixInfo() reads, and a null info clears all four. The
// business-tools gate is not applied here, so an info written for a user without those tools is
// stored although ixInfo() still returns nil.
void QMUser::setIxInfo(const Ref<QMBusinessInstantExperienceInfo>& info) {
  // The cast keeps the bundle only if it is of the generated class. With anything else the field
  // becomes null and ixInfo() has nothing to return, even if the other three fields are set.
  set_private_kvPageCallToActionIxLabelBundle(
      info ? platform::cast<QMAPIKVPageCallToActionIXLabelBundle>(info->labelBundle) : nullptr);
  set_private_kvPageCallToActionIxAppId(info ? info->appID : nullptr);
  set_private_kvPageCallToActionIxUrl(info ? info->url : nullptr);
  set_private_kvPageCallToActionIxPartner(info ? info->partnerName : nullptr);
}

// Label and URL are both required, while the app id and the partner may be null. Unlike the
// contact bar in ixInfo(), the label only has to be present; an empty one passes.
Ref<QMBusinessKVEInfo> QMUser::kveInfo() {
  if (!hasBusinessTools()) return nullptr;
  auto label = _private_kveLabel();
  auto url = _private_kveUrl();
  if (!label || !url) return nullptr;
  return QMBusinessKVEInfo::make(_private_kveAppId(), label, _private_kvePartner(), url);
}

// Builds the note all or nothing from the stored response. The expiry and creation times are the
// exception: absent or unreadable, they become nil dates and the note is still made.
Ref<WXStatus> QMUser::status() {
  auto response = _private_status();
  if (!response) return nullptr;
  auto emoji = response->emoji();
  auto text = response->text();
  auto type = response->statusType();
  auto authorPk = response->userId();
  auto key = response->statusKey();
  auto pk = response->graphQLID();
  auto dedupeId = response->dedupeId();
  // One missing value among these seven drops the whole note, so callers never see a status
  // without its author, key or text.
  if (!emoji || !text || !type || !authorPk || !key || !pk || !dedupeId) return nullptr;
  return WXStatus::make(emoji, text, dateFromSecondsText(response->expiresAt()),
                        dateFromSecondsText(response->createdAt()), type, authorPk, key,
                        pk, dedupeId, WXStatusCreationType::newFromStatusResponseStatus(response.get()), false);
}

// Needs both the list and the total count. The count comes from the response and not from the
// converted list, so it can differ from the number of fundraisers in the model.
Ref<QMActiveStandaloneFundraisersModel> QMUser::activeStandaloneFundraisers() {
  auto field = _private_activeStandaloneFundraisers();
  auto list = field ? field->fundraisers() : nullptr;
  auto totalCount = field ? field->totalCount() : nullptr;
  if (!list || !totalCount) return nullptr;
  auto fundraisers = foundation::koru_compactMap(*list, [](const platform::Id& element) -> platform::Id {
    // An element of another class yields null, which the compact map leaves out of the result.
    auto fundraiser = platform::cast<QMAPIStandaloneFundraiserDictV2>(element);
    if (!fundraiser) return nullptr;
    auto endTime = fundraiser->endTime();
    auto canViewerDonate = fundraiser->canViewerDonate();
    auto role = fundraiser->userRole();
    auto visibility = fundraiser->fundraiserVisibilityStatusOnUserProfile();
    // A missing end time becomes 0 seconds, that is 1970-01-01 and not a nil date, and a missing
    // donate flag becomes false. Code that reads the model cannot tell these from values that were
    // sent.
    return QMFundraiserProfileModel::make(
        fundraiser->fundraiserId(), fundraiser->fundraiserTitle(), fundraiser->formattedGoalAmount(),
        fundraiser->formattedFundraiserProgressInfoText(), fundraiser->percentRaised(),
        fundraiser->ownerUsername(), QMFundraiserUserRoleFromString(role.get()),
        QMFundraiserVisibilityFromString(visibility.get()),
        platform::Date::withTimeIntervalSince1970(endTime ? static_cast<double>(endTime->longLongValue()) : 0),
        canViewerDonate && canViewerDonate->boolValue(), fundraiser->charityQmUsername());
  });
  return QMActiveStandaloneFundraisersModel::make(fundraisers, totalCount->longLongValue());
}

// Parses the stored response text anew on each call, so the result follows the current field. Text
// that is absent, unreadable or not a JSON dictionary gives nil.
Ref<QMBroadcastChatPreferences> QMUser::broadcastChatPreferences() {
  auto response = _private_broadcastChatPreferenceStatus();
  auto text = response ? response->jsonResponse() : nullptr;
  if (!text) return nullptr;
  auto json = support::json::QMJSONSerialization::JSONObjectWithData(text->utf8(), 0, nullptr);
  // JSON may also have an array or a bare value at its root, and only a dictionary can be turned
  // into preferences.
  if (!platform::isKind<platform::Dictionary>(json)) return nullptr;
  auto preferences = QMBroadcastChatPreferences::valueWithJSONDictionary(json, nullptr);
  // Only a "200" response of a broadcast channel creator counts. The code is compared as text, and
  // its null test must stay ahead of the utf8() call.
  if (!preferences || !preferences->statusCode || preferences->statusCode->utf8() != "200" ||
      !preferences->isBroadcastChannelCreator) {
    return nullptr;
  }
  return preferences;
}

// The 0 stands both for a stored status of 0 and for having no usable preferences.
int64_t QMUser::broadcastChatSubscriptionStatus() {
  auto preferences = broadcastChatPreferences();
  return preferences ? preferences->subscriptionStatus : 0;
}

bool QMUser::isBroadcastChannelCreator() {
  auto preferences = broadcastChatPreferences();
  return preferences && preferences->isBroadcastChannelCreator;
}

// The current preferences are read before the write replaces them, so that their creator flag and
// status code carry over into the new text.
void QMUser::setBroadcastChatSubscriptionStatus(int64_t status) {
  writeBroadcastChatSubscriptionStatus(status, broadcastChatPreferences());
}

namespace {

// The notification-setting response text that stores a broadcast-chat subscription status over
// the current preferences (none: a fresh user's); null when it cannot be written.
Ref<platform::String> broadcastResponseText(int64_t status, const Ref<QMBroadcastChatPreferences>& current) {
  // Status 1 without current preferences gives creator true, setting type 1 and code "200". A
  // non-zero status forces the creator flag because broadcastChatPreferences() rejects a response
  // without it, and the status would then read back as 0.
  auto response = platform::MutableDictionary::make();
  response->setObject(platform::boolean(status != 0 || (current && current->isBroadcastChannelCreator)),
                      "is_broadcast_chat_creator");
  response->setObject(platform::num(static_cast<long long>(status)), "notification_setting_type");
  response->setObject(current && current->statusCode ? platform::Id(current->statusCode) : platform::Id(platform::str("200")),
                      "status_code");
  auto data = support::json::QMJSONSerialization::dataWithJSONObject(response, 0, nullptr);
  if (!data) return nullptr;
  return platform::str(std::string(data->bytes().begin(), data->bytes().end()));
}

}  // namespace

void QMUser::writeBroadcastChatSubscriptionStatus(int64_t status, const Ref<QMBroadcastChatPreferences>& current) {
  // Without preferences the text depends on the status alone: the statuses an archive restores
  // (0, 1 and 2) are written once and shared (texts are immutable).
  // So are their values (immutable, their field cache locked): a decode writes one of them.
  static const Ref<platform::String> kWithoutPreferences[] = {
      broadcastResponseText(0, nullptr), broadcastResponseText(1, nullptr), broadcastResponseText(2, nullptr)};
  // Built from the array above, so the two must stay in this order. Both are set up on the first
  // call only, and index i holds status i.
  static const Ref<QMAPINotificationSettingResponse> kValuesWithoutPreferences[] = {
      QMAPINotificationSettingResponse::valueWith({.jsonResponse = kWithoutPreferences[0]}),
      QMAPINotificationSettingResponse::valueWith({.jsonResponse = kWithoutPreferences[1]}),
      QMAPINotificationSettingResponse::valueWith({.jsonResponse = kWithoutPreferences[2]})};
  // The range test also guards the array index: status 2 without preferences uses entry 2, while
  // status 3, a negative one or one with preferences gets its own text.
  const bool shared = !current && status >= 0 && status <= 2;
  Ref<QMAPINotificationSettingResponse> value = shared ? kValuesWithoutPreferences[status] : nullptr;
  if (!value) {
    Ref<platform::String> text = shared ? kWithoutPreferences[status] : broadcastResponseText(status, current);
    // When no text or value can be made, the method returns and the field keeps its earlier
    // response.
    if (!text) return;
    value = QMAPINotificationSettingResponse::valueWith({.jsonResponse = text});
  }
  if (!value) return;
  set_private_broadcastChatPreferenceStatus(value);
}

Ref<platform::Dictionary> QMUser::gating() {
  auto value = _private_gating();
  return value ? QMAPIValueObjectToJSON(*value, nullptr) : nullptr;
}

// Takes over the listed keys only, so any other key in the dictionary is lost and will not come
// back from gating(). Some field names differ from their keys, such as `buttonsValue` for
// "buttons" and `descriptionText` for "description".
void QMUser::setGating(const Ref<platform::Dictionary>& dictionary) {
  // Null clears the field, so that gating() returns nil again instead of the JSON form of an
  // object without values.
  if (!dictionary) {
    set_private_gating(nullptr);
    return;
  }
  auto value = [&dictionary](const char* key) { return dictionary->objectForKey(key); };
  set_private_gating(QMAPIGatingDict::valueWith({
      .alertButtons = value("alert_buttons"),
      .alertDescription = value("alert_description"),
      .alertTitle = value("alert_title"),
      .blocksLoggingData = value("blocks_logging_data"),
      .buttonsValue = value("buttons"),
      .centerButton = value("center_button"),
      .dateGatedFormatted = value("date_gated_formatted"),
      .descriptionText = value("description"),
      .gatingType = value("gating_type"),
      .mediaQmid = value("media_qmid"),
      .misinformationType = value("misinformation_type"),
      .overText = value("over_text"),
      .postRevealCta = value("post_reveal_cta"),
      .sessionId = value("session_id"),
      .showNotice = value("show_notice"),
      .timeGated = value("time_gated"),
      .title = value("title"),
      .underText = value("under_text"),
  }));
}
