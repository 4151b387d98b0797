/*
 * Builds five profile-related value models and supplies their field tables and archive
 * registration. Where a model can be read from JSON, a JSONFieldReader is opened on the input, the
 * fields are pulled in a fixed order, and the first required one that is missing ends the read
 * with an error naming it; the model's make runs only after the checks have passed. The fundraiser
 * list reader runs the fundraiser reader on each element and wraps its error. The fundraiser model
 * has hand-written coder methods and an instance field table, while the other four describe
 * themselves through a static internal_classInfo.
 */
#include "apimodels/models/profile_models.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "apimodels/models/model_coding.h"
#include "apimodels/models/json_coding_error.h"
#include "support/json/json_wrappers.h"

using apimodels::QMJSONCodingErrorCode;
using apimodels::decodeIfPresent;
using platform::Coder;
using platform::Ref;
using platform::String;

namespace {

// One reader's pass over a model's dictionary: each getter takes a field as the reading rules
// allow, and `fail` reports the first failure against the model's dictionary.
class JSONFieldReader {
 public:
  // The error slot is borrowed, not owned: it must outlive the reader. It may be null, in which
  // case failures still return null but nothing is stored.
  JSONFieldReader(std::string className, Ref<platform::Dictionary> dictionary, Ref<platform::Error>* error)
      : className_(std::move(className)), dictionary_(std::move(dictionary)), error_(error) {}

  /// Null (after the code-4 error) unless `json` is a dictionary.
  static std::optional<JSONFieldReader> open(const std::string& className, const platform::Id& json,
                                             Ref<platform::Error>* error) {
    // The cast gives null both for a null input and for an object of another class, so one check
    // covers an absent value, an array or a string.
    auto dictionary = platform::cast<platform::Dictionary>(json);
    if (!dictionary) {
      apimodels::QMSetJSONCodingError(error, className, "dictionary", json, apimodels::kQMJSONCodingErrorNotADictionary);
      return std::nullopt;
    }
    return JSONFieldReader(className, std::move(dictionary), error);
  }

  // Reports nothing itself: a null result goes back to the caller, which decides whether the field
  // is required. The copy keeps the model apart from a mutable string inside the JSON.
  [[nodiscard]] Ref<String> string(std::string_view key) const {
    return apimodels::copied(support::json::QMStringFromJSONValue(dictionary_->objectForKey(key)));
  }
  // Also used for booleans, which callers turn into bool with boolValue. A value of another class,
  // such as a string, comes back as null just like an absent key.
  [[nodiscard]] Ref<platform::Number> number(std::string_view key) const {
    return platform::cast<platform::Number>(dictionary_->objectForKey(key));
  }
  // Checks only that the value is an array; the elements are left for the caller to check.
  [[nodiscard]] Ref<platform::Array> array(std::string_view key) const {
    return apimodels::copied(platform::cast<platform::Array>(dictionary_->objectForKey(key)));
  }
  /// Reports the failure; returns null for the reader to return.
  std::nullptr_t fail(const std::string& property, QMJSONCodingErrorCode code) const {
    // The error carries the whole dictionary rather than the one bad value, so the fields around
    // the failure can be seen. The nullptr_t result converts to any Ref, which lets each reader
    // write "return reader->fail(...)" whatever model it returns.
    apimodels::QMSetJSONCodingError(error_, className_, property, dictionary_, code);
    return nullptr;
  }
  [[nodiscard]] const Ref<platform::Dictionary>& dictionary() const { return dictionary_; }

 private:
  std::string className_;
  Ref<platform::Dictionary> dictionary_;
  Ref<platform::Error>* error_;
};

// Exact, case-sensitive comparison. Null text matches nothing, so the conversions below need no
// null check of their own.
bool textIs(const String* text, std::string_view value) { return text != nullptr && text->utf8() == value; }

}  // namespace

// Null or unlisted text gives Unknown, which is kept apart from None: "NONE" is a recognised
// answer, while "owner" in lower case is Unknown.
QMFundraiserUserRole QMFundraiserUserRoleFromString(const String* text) {
  if (textIs(text, "OWNER")) return QMFundraiserUserRoleOwner;
  if (textIs(text, "COHOST")) return QMFundraiserUserRoleCohost;
  if (textIs(text, "SUPPORTER")) return QMFundraiserUserRoleSupporter;
  if (textIs(text, "NONE")) return QMFundraiserUserRoleNone;
  return QMFundraiserUserRoleUnknown;
}

// Follows the same rule as the role conversion: text that is neither "HIDDEN" nor "SHOWN", or is
// null, gives Unknown instead of an error.
QMFundraiserVisibilityOnProfileStatus QMFundraiserVisibilityFromString(const String* text) {
  if (textIs(text, "HIDDEN")) return QMFundraiserVisibilityOnProfileStatusHidden;
  if (textIs(text, "SHOWN")) return QMFundraiserVisibilityOnProfileStatusShown;
  return QMFundraiserVisibilityOnProfileStatusUnknown;
}

// --- QMFundraiserProfileModel -----------------------------------------------------------------

Ref<QMFundraiserProfileModel> QMFundraiserProfileModel::make(
    Ref<String> fundraiserId, Ref<String> fundraiserTitle, Ref<String> formattedGoalAmount,
    Ref<String> formattedProgressInfoText, Ref<platform::Number> percentRaised, Ref<String> ownerUsername,
    int64_t userRole, int64_t fundraiserVisibilityOnProfileStatus, Ref<platform::Date> endTime, bool canViewerDonate,
    Ref<String> charityQmUsername) {
  using apimodels::copied;
  // Nothing is validated here. Object arguments are copied with nulls passed through, and the two
  // enumerations are stored as plain integers, so required fields are enforced by the JSON reader
  // alone.
  auto model = std::make_shared<QMFundraiserProfileModel>();
  model->fundraiserId_ = copied(fundraiserId);
  model->fundraiserTitle_ = copied(fundraiserTitle);
  model->formattedGoalAmount_ = copied(formattedGoalAmount);
  model->formattedProgressInfoText_ = copied(formattedProgressInfoText);
  model->percentRaised_ = copied(percentRaised);
  model->ownerUsername_ = copied(ownerUsername);
  model->userRole_ = userRole;
  model->fundraiserVisibilityOnProfileStatus_ = fundraiserVisibilityOnProfileStatus;
  model->endTime_ = copied(endTime);
  model->canViewerDonate_ = canViewerDonate;
  model->charityQmUsername_ = copied(charityQmUsername);
  return model;
}

// The reading order decides which failure is reported: if fundraiser_title and end_time are both
// missing, the error names fundraiserTitle. The charity user name is the one optional field; it is
// fetched in the final call and may be null.
Ref<QMFundraiserProfileModel> QMFundraiserProfileModel::valueWithJSONDictionary(const platform::Id& json,
                                                                                Ref<platform::Error>* error) {
  auto reader = JSONFieldReader::open("QMFundraiserProfileModel", json, error);
  if (!reader) return nullptr;
  // Text fields in reading order, with the property each one fills.
  struct TextField {
    const char* key;
    const char* property;
  };
  // The row order matters: texts[0] to texts[3] are passed by position as the first four arguments
  // of make, so swapping two rows would silently swap two fields of the model.
  static constexpr TextField kTexts[] = {
      {"fundraiser_id", "fundraiserId"},
      {"fundraiser_title", "fundraiserTitle"},
      {"formatted_goal_amount", "formattedGoalAmount"},
      {"formatted_fundraiser_progress_info_text", "formattedProgressInfoText"},
  };
  // The size, the loop bound and the table's row count must stay equal. A new row needs all three
  // changed, and the make call below as well.
  Ref<String> texts[4];
  for (size_t i = 0; i < 4; ++i) {
    texts[i] = reader->string(kTexts[i].key);
    if (!texts[i]) return reader->fail(kTexts[i].property, apimodels::kQMJSONCodingErrorMissingValue);
  }
  auto percentRaised = reader->number("percent_raised");
  if (!percentRaised) return reader->fail("percentRaised", apimodels::kQMJSONCodingErrorMissingValue);
  auto ownerUsername = reader->string("owner_username");
  if (!ownerUsername) return reader->fail("ownerUsername", apimodels::kQMJSONCodingErrorMissingValue);
  auto role = reader->string("user_role");
  // Only a missing role fails. Text that is present but unlisted, such as "ADMIN", is accepted and
  // becomes Unknown, so a new server value does not make the whole model unreadable. Visibility
  // below works the same way.
  if (!role) return reader->fail("userRole", apimodels::kQMJSONCodingErrorMissingEnumOrList);
  auto visibility = reader->string("fundraiser_visibility_status_on_user_profile");
  if (!visibility) {
    return reader->fail("fundraiserVisibilityOnProfileStatus", apimodels::kQMJSONCodingErrorMissingEnumOrList);
  }
  auto endTime = reader->number("end_time");
  if (!endTime) return reader->fail("endTime", apimodels::kQMJSONCodingErrorMissingValue);
  // Presence and value are separate questions: a number 0 is a valid false, while an absent field
  // fails the read.
  auto canViewerDonate = reader->number("can_viewer_donate");
  if (!canViewerDonate) return reader->fail("canViewerDonate", apimodels::kQMJSONCodingErrorMissingValue);
  // The end time counts seconds from 1970, so 86400 becomes 2 January 1970, 00:00 UTC. Fractions
  // survive because the number is read as a double.
  return make(texts[0], texts[1], texts[2], texts[3], percentRaised, ownerUsername,
              QMFundraiserUserRoleFromString(role.get()), QMFundraiserVisibilityFromString(visibility.get()),
              platform::Date::withTimeIntervalSince1970(endTime->doubleValue()), canViewerDonate->boolValue(),
              reader->string("charity_qm_username"));
}

// Each key is the field's type name joined directly to its property name. The strings must match
// those in initWithCoder letter for letter; changing one side alone would lose that field, and
// changing both would lose it in archives already written.
void QMFundraiserProfileModel::encodeWithCoder(Coder& coder) const {
  coder.encodeObject(fundraiserId_, "NSString*fundraiserId");
  coder.encodeObject(fundraiserTitle_, "NSString*fundraiserTitle");
  coder.encodeObject(formattedGoalAmount_, "NSString*formattedGoalAmount");
  coder.encodeObject(formattedProgressInfoText_, "NSString*formattedProgressInfoText");
  coder.encodeObject(percentRaised_, "NSNumber*percentRaised");
  coder.encodeObject(ownerUsername_, "NSString*ownerUsername");
  coder.encodeInt64(userRole_, "QMFundraiserUserRoleuserRole");
  coder.encodeInt64(fundraiserVisibilityOnProfileStatus_,
                    "QMFundraiserVisibilityOnProfileStatusfundraiserVisibilityOnProfileStatus");
  coder.encodeObject(endTime_, "NSDate*endTime");
  coder.encodeBool(canViewerDonate_, "BOOLcanViewerDonate");
  coder.encodeObject(charityQmUsername_, "NSString*charityQmUsername");
}

// More lenient than the JSON reader: an object field that is absent or of another class becomes
// null and decoding goes on. Code using a decoded model therefore cannot rely on the fields that
// valueWithJSONDictionary requires being present.
void QMFundraiserProfileModel::initWithCoder(const Coder& coder) {
  fundraiserId_ = decodeIfPresent<String>(coder, "NSString", "NSString*fundraiserId");
  fundraiserTitle_ = decodeIfPresent<String>(coder, "NSString", "NSString*fundraiserTitle");
  formattedGoalAmount_ = decodeIfPresent<String>(coder, "NSString", "NSString*formattedGoalAmount");
  formattedProgressInfoText_ = decodeIfPresent<String>(coder, "NSString", "NSString*formattedProgressInfoText");
  percentRaised_ = decodeIfPresent<platform::Number>(coder, "NSNumber", "NSNumber*percentRaised");
  ownerUsername_ = decodeIfPresent<String>(coder, "NSString", "NSString*ownerUsername");
  // Enumerations come back as raw integers with no range check, so a number outside the known
  // values is kept as it is.
  userRole_ = coder.decodeInt64("QMFundraiserUserRoleuserRole");
  fundraiserVisibilityOnProfileStatus_ =
      coder.decodeInt64("QMFundraiserVisibilityOnProfileStatusfundraiserVisibilityOnProfileStatus");
  endTime_ = decodeIfPresent<platform::Date>(coder, "NSDate", "NSDate*endTime");
  canViewerDonate_ = coder.decodeBool("BOOLcanViewerDonate");
  charityQmUsername_ = decodeIfPresent<String>(coder, "NSString", "NSString*charityQmUsername");
}

void QMFundraiserProfileModel::registerForCoding() {
  // The flag makes repeated and concurrent calls register once. This matters because the method
  // can be called directly as well as through QMRegisterProfileModelCoding.
  static std::once_flag once;
  std::call_once(once, [] { KVValueObject::registerForCoding<QMFundraiserProfileModel>("QMFundraiserProfileModel"); });
}

const foundation::FieldTable& QMFundraiserProfileModel::fieldTable() const {
  using M = QMFundraiserProfileModel;
  // Built on the first call and then shared by all instances. It holds member pointers, not
  // values, so one table serves every model; a new member has to be added here as well as in make
  // and the two coder methods.
  static const auto table = foundation::FieldTable::of<M>({
      foundation::field("canViewerDonate", &M::canViewerDonate_),
      foundation::field("fundraiserId", &M::fundraiserId_),
      foundation::field("fundraiserTitle", &M::fundraiserTitle_),
      foundation::field("formattedGoalAmount", &M::formattedGoalAmount_),
      foundation::field("formattedProgressInfoText", &M::formattedProgressInfoText_),
      foundation::field("percentRaised", &M::percentRaised_),
      foundation::field("ownerUsername", &M::ownerUsername_),
      foundation::field("userRole", &M::userRole_),
      foundation::field("fundraiserVisibilityOnProfileStatus", &M::fundraiserVisibilityOnProfileStatus_),
      foundation::field("endTime", &M::endTime_),
      foundation::field("charityQmUsername", &M::charityQmUsername_),
  });
  return table;
}

// --- QMBusinessKVEInfo ------------------------------------------------------------------------

Ref<QMBusinessKVEInfo> QMBusinessKVEInfo::make(Ref<String> kveAppId, Ref<String> kveLabel, Ref<String> kvePartner,
                                               Ref<String> kveUrl) {
  // Unlike the fundraiser model's make, this one keeps the references it is given without copying.
  // Strings from the JSON reader are copies already; another caller passing a mutable string would
  // share it with the model. finishInit comes last, once all four fields are set.
  auto info = std::make_shared<QMBusinessKVEInfo>();
  info->kveAppId = std::move(kveAppId);
  info->kveLabel = std::move(kveLabel);
  info->kvePartner = std::move(kvePartner);
  info->kveUrl = std::move(kveUrl);
  info->finishInit();
  return info;
}

Ref<QMBusinessKVEInfo> QMBusinessKVEInfo::valueWithJSONDictionary(const platform::Id& json,
                                                                  Ref<platform::Error>* error) {
  auto reader = JSONFieldReader::open("QMBusinessKVEInfo", json, error);
  if (!reader) return nullptr;
  // The app id and the partner are optional, so their nulls go straight to make without a check. A
  // dictionary with only kve_label and kve_url is enough; without kve_url the read fails naming
  // kveUrl.
  auto appId = reader->string("kve_app_id");
  auto label = reader->string("kve_label");
  if (!label) return reader->fail("kveLabel", apimodels::kQMJSONCodingErrorMissingValue);
  auto partner = reader->string("kve_partner");
  auto url = reader->string("kve_url");
  if (!url) return reader->fail("kveUrl", apimodels::kQMJSONCodingErrorMissingValue);
  return make(appId, label, partner, url);
}

const foundation::FieldTable& QMBusinessKVEInfo::internal_classInfo() {
  using foundation::FieldDescriptor;
  // The nullable flags mark the same two fields that the JSON reader lets through as null. Making
  // a field required or optional means changing both places.
  static const auto table = foundation::FieldTable::of<QMBusinessKVEInfo>({
      foundation::field("kveAppId", &QMBusinessKVEInfo::kveAppId).withFlags(FieldDescriptor::kNullable),
      foundation::field("kveLabel", &QMBusinessKVEInfo::kveLabel),
      foundation::field("kvePartner", &QMBusinessKVEInfo::kvePartner).withFlags(FieldDescriptor::kNullable),
      foundation::field("kveUrl", &QMBusinessKVEInfo::kveUrl),
  });
  return table;
}

// --- QMBusinessInstantExperienceInfo ----------------------------------------------------------

Ref<QMBusinessInstantExperienceInfo> QMBusinessInstantExperienceInfo::make(platform::Id labelBundle, Ref<String> appID,
                                                                           Ref<String> url, Ref<String> partnerName) {
  // The label bundle is taken as an untyped object and its class is not checked here. As with the
  // other moving factories, the arguments are not copied and finishInit runs after the last
  // assignment.
  auto info = std::make_shared<QMBusinessInstantExperienceInfo>();
  info->labelBundle = std::move(labelBundle);
  info->appID = std::move(appID);
  info->url = std::move(url);
  info->partnerName = std::move(partnerName);
  info->finishInit();
  return info;
}

const foundation::FieldTable& QMBusinessInstantExperienceInfo::internal_classInfo() {
  using foundation::FieldDescriptor;
  using I = QMBusinessInstantExperienceInfo;
  // The app id and partner name may be null; the label bundle and URL carry no nullable flag,
  // though make itself does not check them.
  static const auto table = foundation::FieldTable::of<I>({
      foundation::field("labelBundle", &I::labelBundle),
      foundation::field("appID", &I::appID).withFlags(FieldDescriptor::kNullable),
      foundation::field("url", &I::url),
      foundation::field("partnerName", &I::partnerName).withFlags(FieldDescriptor::kNullable),
  });
  return table;
}

// --- QMActiveStandaloneFundraisersModel -------------------------------------------------------

Ref<QMActiveStandaloneFundraisersModel> QMActiveStandaloneFundraisersModel::make(Ref<platform::Array> fundraisers,
                                                                                 int64_t totalCount) {
  // The array is kept, not copied, so a caller must not change it after handing it over. The JSON
  // reader meets this by moving in a list it has just built.
  auto model = std::make_shared<QMActiveStandaloneFundraisersModel>();
  model->fundraisers = std::move(fundraisers);
  model->totalCount = totalCount;
  model->finishInit();
  return model;
}

// All or nothing: one element that cannot be read fails the whole list, and no partial model is
// returned. An empty array is valid and gives a model with no fundraisers.
Ref<QMActiveStandaloneFundraisersModel> QMActiveStandaloneFundraisersModel::valueWithJSONDictionary(
    const platform::Id& json, Ref<platform::Error>* error) {
  auto reader = JSONFieldReader::open("QMActiveStandaloneFundraisersModel", json, error);
  if (!reader) return nullptr;
  auto list = reader->array("fundraisers");
  if (!list) return reader->fail("fundraisers", apimodels::kQMJSONCodingErrorMissingEnumOrList);
  auto parsed = std::make_shared<platform::MutableArray>();
  Ref<platform::Error> privateError;
  // The element reader writes into the caller's own slot on purpose, because the wrapping call in
  // the loop looks there for the underlying error. The private slot only stands in when the caller
  // passed null, and its content is then discarded.
  Ref<platform::Error>* elementError = error ? error : &privateError;
  for (const platform::Id& element : list->objects()) {
    auto fundraiser = QMFundraiserProfileModel::valueWithJSONDictionary(element, elementError);
    if (!fundraiser) {
      // Must run while the slot still holds the element's error. If the second of three elements
      // lacks end_time, the caller gets an InvalidContent error for "fundraisers" whose underlying
      // error names QMFundraiserProfileModel and endTime.
      apimodels::QMSetJSONCodingErrorWithUnderlyingError(error, "QMActiveStandaloneFundraisersModel", "fundraisers",
                                                         reader->dictionary(),
                                                         apimodels::kQMJSONCodingErrorInvalidContent);
      return nullptr;
    }
    parsed->addObject(fundraiser);
  }
  // Read after the elements, so a bad element is reported ahead of a missing total. The total is
  // not compared with the list: 3 elements with a total of 10 are accepted.
  auto totalCount = reader->number("total_count");
  if (!totalCount) return reader->fail("totalCount", apimodels::kQMJSONCodingErrorMissingValue);
  return make(std::move(parsed), totalCount->longLongValue());
}

const foundation::FieldTable& QMActiveStandaloneFundraisersModel::internal_classInfo() {
  using M = QMActiveStandaloneFundraisersModel;
  // This field names two classes, the array and its element type, because the member's own type
  // says nothing about what the array holds.
  static const auto table = foundation::FieldTable::of<M>({
      foundation::field("fundraisers", &M::fundraisers, {"NSArray", "QMFundraiserProfileModel"}),
      foundation::field("totalCount", &M::totalCount),
  });
  return table;
}

// --- QMBroadcastChatPreferences ---------------------------------------------------------------

Ref<QMBroadcastChatPreferences> QMBroadcastChatPreferences::make(int64_t subscriptionStatus, Ref<String> statusCode,
                                                                 bool isBroadcastChannelCreator) {
  // The status is stored unchecked; the limit to 0, 1 and 2 is applied in the JSON reader, so
  // direct callers must keep to it themselves.
  auto preferences = std::make_shared<QMBroadcastChatPreferences>();
  preferences->subscriptionStatus = subscriptionStatus;
  preferences->statusCode = std::move(statusCode);
  preferences->isBroadcastChannelCreator = isBroadcastChannelCreator;
  preferences->finishInit();
  return preferences;
}

Ref<QMBroadcastChatPreferences> QMBroadcastChatPreferences::valueWithJSONDictionary(const platform::Id& json,
                                                                                    Ref<platform::Error>* error) {
  auto reader = JSONFieldReader::open("QMBroadcastChatPreferences", json, error);
  if (!reader) return nullptr;
  auto type = reader->number("notification_setting_type");
  std::optional<int64_t> subscriptionStatus;
  // The number is compared as an object instead of being converted to an integer first, so 1.5
  // matches no candidate rather than being cut down to 1. A null type skips every comparison and
  // leaves the status unset.
  for (int candidate : {0, 1, 2}) {
    if (type && type->isEqual(*platform::num(candidate))) {
      subscriptionStatus = candidate;
      break;
    }
  }
  // A missing type and an unlisted one such as 3 end here alike, both reported as InvalidContent
  // and not as a missing value.
  if (!subscriptionStatus) {
    return reader->fail("subscriptionStatus", apimodels::kQMJSONCodingErrorInvalidContent);
  }
  auto statusCode = reader->string("status_code");
  if (!statusCode) return reader->fail("statusCode", apimodels::kQMJSONCodingErrorMissingValue);
  // Optional: an absent or wrongly typed flag counts as false and does not fail the read.
  auto creator = reader->number("is_broadcast_chat_creator");
  return make(*subscriptionStatus, statusCode, creator && creator->boolValue());
}

const foundation::FieldTable& QMBroadcastChatPreferences::internal_classInfo() {
  using P = QMBroadcastChatPreferences;
  static const auto table = foundation::FieldTable::of<P>({
      foundation::field("subscriptionStatus", &P::subscriptionStatus),
      foundation::field("statusCode", &P::statusCode),
      foundation::field("isBroadcastChannelCreator", &P::isBroadcastChannelCreator),
  });
  return table;
}

// Registers all five models in one call, at most once per process. The fundraiser model goes
// through its own guarded method, so having registered it earlier does no harm; the other four
// have no guard of their own and rely on this one.
void QMRegisterProfileModelCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    QMFundraiserProfileModel::registerForCoding();
    using foundation::QMDevirtualizedValueObject;
    QMDevirtualizedValueObject::registerForCoding<QMBusinessKVEInfo>("QMBusinessKVEInfo");
    QMDevirtualizedValueObject::registerForCoding<QMBusinessInstantExperienceInfo>("QMBusinessInstantExperienceInfo");
    QMDevirtualizedValueObject::registerForCoding<QMActiveStandaloneFundraisersModel>(
        "QMActiveStandaloneFundraisersModel");
    QMDevirtualizedValueObject::registerForCoding<QMBroadcastChatPreferences>("QMBroadcastChatPreferences");
  });
}
