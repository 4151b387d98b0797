/*
 * Checks how the profile models are read from JSON, archived and described by their value-object
 * records. JSON text is parsed into platform objects and handed to a model's
 * valueWithJSONDictionary, which gives either a model or nil with an error; expectError then
 * checks that error's code, property and class. The fundraiser cases start from one valid
 * dictionary and change it, so a failure can be traced to the change. The archive tests need the
 * coding classes registered before they decode.
 */
#include "apimodels/models/profile_models.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "apimodels/models/json_coding_error.h"
#include "apimodels/qm_api_post_body_contents.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/formats/json.h"

namespace {

using platform::Ref;

// Fragments are allowed, so the text need not be an object or array. EXPECT notes a parse failure
// but does not stop, and the caller then gets nil.
platform::Id json(const std::string& text) {
  platform::Id value = platform::JSONSerialization::JSONObjectWithData(text, platform::JSONSerialization::kFragmentsAllowed);
  EXPECT_TRUE(value) << text;
  return value;
}

// Falls back to the description for anything but a string, and to a marker for nil, so it can be
// called on a missing value. The number 123 and the string "123" may therefore read alike here.
std::string text(const platform::Id& value) {
  auto s = platform::cast<platform::String>(value);
  return s ? s->utf8() : (value ? value->description() : "<nil>");
}

// A reader's error: code and property.
void expectError(const Ref<platform::Error>& error, long long code, const std::string& property,
                 const std::string& className) {
  // A failed ASSERT leaves this helper but not the test that called it; it is here to protect the
  // dereferences below.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "QMJSONCodingErrorDomain");
  EXPECT_EQ(error->code(), code);
  EXPECT_EQ(text(error->userInfo()->objectForKey("QMJSONCodingErrorPropertyName")), property);
  EXPECT_EQ(text(error->userInfo()->objectForKey("QMJSONCodingErrorClassName")), className);
  EXPECT_EQ(error->localizedDescription(), "Failed to parse " + className);
}

// Holds what the reader requires and leaves out charity_qm_username, which is optional. The table
// below removes or replaces one member at a time.
constexpr const char* kFundraiser =
    R"({"fundraiser_id":"f1","fundraiser_title":"Trees","formatted_goal_amount":"$100",
        "formatted_fundraiser_progress_info_text":"$20 raised","percent_raised":20,"owner_username":"lena",
        "user_role":"OWNER","fundraiser_visibility_status_on_user_profile":"SHOWN","end_time":1700000000,
        "can_viewer_donate":true})";

// Parses the text anew and changes a mutable copy, so no case sees the change made by another.
Ref<platform::MutableDictionary> fundraiserWith(const std::function<void(platform::MutableDictionary&)>& change) {
  auto dictionary = platform::cast<platform::MutableDictionary>(json(kFundraiser)->mutableCopy());
  change(*dictionary);
  return dictionary;
}

TEST(QMFundraiserProfileModel, ReadsAValidDictionary) {
  Ref<platform::Error> error;
  auto model = QMFundraiserProfileModel::valueWithJSONDictionary(json(kFundraiser), &error);
  ASSERT_TRUE(model);
  EXPECT_FALSE(error);
  EXPECT_EQ(text(model->fundraiserId()), "f1");
  EXPECT_EQ(text(model->formattedProgressInfoText()), "$20 raised");
  EXPECT_EQ(model->percentRaised()->integerValue(), 20);
  EXPECT_EQ(model->userRole(), QMFundraiserUserRoleOwner);
  EXPECT_EQ(model->fundraiserVisibilityOnProfileStatus(), QMFundraiserVisibilityOnProfileStatusShown);
  EXPECT_EQ(model->endTime()->timeIntervalSince1970(), 1700000000);
  EXPECT_TRUE(model->canViewerDonate());
  // An optional member that is absent reads as nil and raises no error.
  EXPECT_FALSE(model->charityQmUsername());
  // The model is its own diff identifier: the same object, not an equal one.
  EXPECT_EQ(model->diffIdentifier().get(), model.get());
}

TEST(QMFundraiserProfileModel, FieldRules) {
  struct Case {
    const char* name;
    std::function<void(platform::MutableDictionary&)> change;
    std::optional<long long> code;  // nullopt: reads
    const char* property;
    // Called on rows that read, without a test for null, so such a row must supply it. Rows with
    // an error code leave it null.
    std::function<void(const QMFundraiserProfileModel&)> check;
  };
  using D = platform::MutableDictionary;
  // A missing role or visibility gives code 1; the other members give code 0, whether missing,
  // null or of the wrong type. Values outside the known set are no error: a role such as PATRON,
  // or a number, becomes 4, and a visibility becomes -1. Matching is by exact case, so "shown" is
  // not SHOWN. Conversion works one way: the number 123 is accepted as an ID, but the text "20" is
  // not accepted as a percentage.
  const Case cases[] = {
      {"no user role", [](D& d) { d.removeObjectForKey(platform::str("user_role")); }, 1, "userRole", nullptr},
      {"user role as a number", [](D& d) { d.setObject(platform::num(1), "user_role"); }, std::nullopt, nullptr,
       [](const QMFundraiserProfileModel& m) { EXPECT_EQ(m.userRole(), 4); }},
      {"unknown role", [](D& d) { d.setObject(platform::str("PATRON"), "user_role"); }, std::nullopt, nullptr,
       [](const QMFundraiserProfileModel& m) { EXPECT_EQ(m.userRole(), 4); }},
      {"co-host", [](D& d) { d.setObject(platform::str("COHOST"), "user_role"); }, std::nullopt, nullptr,
       [](const QMFundraiserProfileModel& m) { EXPECT_EQ(m.userRole(), 1); }},
      {"other visibility",
       [](D& d) { d.setObject(platform::str("shown"), "fundraiser_visibility_status_on_user_profile"); }, std::nullopt,
       nullptr, [](const QMFundraiserProfileModel& m) { EXPECT_EQ(m.fundraiserVisibilityOnProfileStatus(), -1); }},
      {"no visibility",
       [](D& d) { d.removeObjectForKey(platform::str("fundraiser_visibility_status_on_user_profile")); }, 1,
       "fundraiserVisibilityOnProfileStatus", nullptr},
      {"percent raised as text", [](D& d) { d.setObject(platform::str("20"), "percent_raised"); }, 0, "percentRaised",
       nullptr},
      {"fundraiser id as a number", [](D& d) { d.setObject(platform::num(123), "fundraiser_id"); }, std::nullopt,
       nullptr, [](const QMFundraiserProfileModel& m) { EXPECT_EQ(text(m.fundraiserId()), "123"); }},
      {"null title", [](D& d) { d.setObject(platform::null(), "fundraiser_title"); }, 0, "fundraiserTitle", nullptr},
      {"no end time", [](D& d) { d.removeObjectForKey(platform::str("end_time")); }, 0, "endTime", nullptr},
      {"donate flag as text", [](D& d) { d.setObject(platform::str("true"), "can_viewer_donate"); }, 0,
       "canViewerDonate", nullptr},
      {"charity", [](D& d) { d.setObject(platform::str("trees_org"), "charity_qm_username"); }, std::nullopt, nullptr,
       [](const QMFundraiserProfileModel& m) { EXPECT_EQ(text(m.charityQmUsername()), "trees_org"); }},
      // The first failure in reading order is the one reported.
      {"two failures",
       [](D& d) {
         // end_time is removed first, yet ownerUsername is reported, so it is the reader's order
         // that counts and not the order of removal.
         d.removeObjectForKey(platform::str("end_time"));
         d.removeObjectForKey(platform::str("owner_username"));
       },
       0, "ownerUsername", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dictionary = fundraiserWith(c.change);
    Ref<platform::Error> error;
    auto model = QMFundraiserProfileModel::valueWithJSONDictionary(dictionary, &error);
    if (!c.code) {
      ASSERT_TRUE(model);
      EXPECT_FALSE(error);
      c.check(*model);
      continue;
    }
    EXPECT_FALSE(model);
    expectError(error, *c.code, c.property, "QMFundraiserProfileModel");
    // The error carries the dictionary that was refused, so whoever logs it can see the input.
    EXPECT_TRUE(platform::isEqual(error->userInfo()->objectForKey("QMJSONCodingErrorJSON"), dictionary));
    // The error argument may be null; the result is still nil.
    EXPECT_FALSE(QMFundraiserProfileModel::valueWithJSONDictionary(dictionary, nullptr));
  }
}

TEST(QMActiveStandaloneFundraisersModel, ReadsTheListInOrder) {
  // The second element uses other values on purpose: a fractional percentage, the role NONE and a
  // false flag have to be read as values, not taken for missing ones.
  auto list = json(std::string(R"({"total_count":2,"fundraisers":[)") + kFundraiser + "," +
                   R"({"fundraiser_id":"f2","fundraiser_title":"Bees","formatted_goal_amount":"$5",
                       "formatted_fundraiser_progress_info_text":"","percent_raised":0.5,"owner_username":"o",
                       "user_role":"NONE","fundraiser_visibility_status_on_user_profile":"HIDDEN",
                       "end_time":1,"can_viewer_donate":false}]})");
  auto model = QMActiveStandaloneFundraisersModel::valueWithJSONDictionary(list, nullptr);
  ASSERT_TRUE(model);
  // total_count is a member of its own: the next test shows that reading fails without it even
  // when the list is there.
  EXPECT_EQ(model->totalCount, 2);
  ASSERT_EQ(model->fundraisers->count(), 2u);
  auto second = platform::cast<QMFundraiserProfileModel>(model->fundraisers->objects()[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(text(second->fundraiserId()), "f2");
  EXPECT_EQ(second->userRole(), QMFundraiserUserRoleNone);
}

// Three ways to fail: a bad element, a list of the wrong type, and a missing count. They give
// codes 2, 1 and 0.
TEST(QMActiveStandaloneFundraisersModel, FailuresOfTheListAndItsElements) {
  const std::string badElement = R"({"fundraiser_id":"f3"})";
  // One bad element fails the whole list, although the first element is valid; no shortened list
  // is returned.
  auto withBad = json(std::string(R"({"total_count":2,"fundraisers":[)") + kFundraiser + "," + badElement + "]}");
  Ref<platform::Error> error;
  EXPECT_FALSE(QMActiveStandaloneFundraisersModel::valueWithJSONDictionary(withBad, &error));
  expectError(error, 2, "fundraisers", "QMActiveStandaloneFundraisersModel");
  // The outer error names the list, and the element's own error hangs below it. The element
  // {"fundraiser_id":"f3"} has its ID, so the first thing found missing is the title.
  auto underlying = platform::cast<platform::Error>(error->userInfo()->objectForKey("NSUnderlyingError"));
  expectError(underlying, 0, "fundraiserTitle", "QMFundraiserProfileModel");
  EXPECT_FALSE(QMActiveStandaloneFundraisersModel::valueWithJSONDictionary(withBad, nullptr));

  // Cleared so that the checks below cannot pass on the error of the previous call.
  error = nullptr;
  EXPECT_FALSE(QMActiveStandaloneFundraisersModel::valueWithJSONDictionary(json(R"({"fundraisers":{},"total_count":1})"),
                                                                           &error));
  expectError(error, 1, "fundraisers", "QMActiveStandaloneFundraisersModel");
  // An object in place of the array fails before any element is read, so there is no underlying
  // error to attach.
  EXPECT_FALSE(error->userInfo()->objectForKey("NSUnderlyingError"));

  error = nullptr;
  // An empty array is not what gets reported; the missing count is.
  EXPECT_FALSE(QMActiveStandaloneFundraisersModel::valueWithJSONDictionary(json(R"({"fundraisers":[]})"), &error));
  expectError(error, 0, "totalCount", "QMActiveStandaloneFundraisersModel");
}

TEST(QMBusinessKVEInfo, RequiredAndOptionalFields) {
  Ref<platform::Error> error;
  auto info = QMBusinessKVEInfo::valueWithJSONDictionary(json(R"({"kve_label":"Book","kve_url":"https://k.example"})"),
                                                         &error);
  ASSERT_TRUE(info);
  // kve_app_id may be absent, while the label and the URL are both required, as the two failures
  // below show.
  EXPECT_FALSE(info->kveAppId);
  EXPECT_EQ(text(info->kveLabel), "Book");
  EXPECT_EQ(text(info->kveUrl), "https://k.example");
  EXPECT_FALSE(QMBusinessKVEInfo::valueWithJSONDictionary(json(R"({"kve_app_id":"a","kve_url":"u"})"), &error));
  expectError(error, 0, "kveLabel", "QMBusinessKVEInfo");
  // The error still holds the previous failure here. A call that did not replace it would be
  // caught, because the property expected next is a different one.
  EXPECT_FALSE(QMBusinessKVEInfo::valueWithJSONDictionary(json(R"({"kve_label":"l"})"), &error));
  expectError(error, 0, "kveUrl", "QMBusinessKVEInfo");
}

TEST(QMBroadcastChatPreferences, NotificationSettingTypeAndCreatorFlag) {
  struct Case {
    const char* json;
    std::optional<long long> code;
    const char* property;
    // This and the creator flag are compared on rows that read; rows with an error code leave
    // placeholders.
    int64_t subscription;
    bool creator;
  };
  // The setting type must be a number within range: 0 and 2 are read, while 3, the text "1" and a
  // missing member give code 2. The status code is less strict, as the number 200 reads as the
  // text "200". A missing creator flag means false.
  const Case cases[] = {
      {R"({"notification_setting_type":2,"status_code":"200","is_broadcast_chat_creator":true})", std::nullopt, nullptr,
       2, true},
      {R"({"notification_setting_type":0,"status_code":200})", std::nullopt, nullptr, 0, false},
      {R"({"notification_setting_type":3,"status_code":"200"})", 2, "subscriptionStatus", 0, false},
      {R"({"notification_setting_type":"1","status_code":"200"})", 2, "subscriptionStatus", 0, false},
      {R"({"status_code":"200"})", 2, "subscriptionStatus", 0, false},
      {R"({"notification_setting_type":1})", 0, "statusCode", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Ref<platform::Error> error;
    auto preferences = QMBroadcastChatPreferences::valueWithJSONDictionary(json(c.json), &error);
    if (c.code) {
      EXPECT_FALSE(preferences);
      expectError(error, *c.code, c.property, "QMBroadcastChatPreferences");
      continue;
    }
    ASSERT_TRUE(preferences);
    EXPECT_EQ(preferences->subscriptionStatus, c.subscription);
    EXPECT_EQ(text(preferences->statusCode), "200");
    EXPECT_EQ(preferences->isBroadcastChannelCreator, c.creator);
  }
}

// The readers return different model types; std::function brings them to one signature, so the
// same checks run over the table.
TEST(JSONReaders, InputThatIsNoDictionary) {
  using Reader = std::function<platform::Id(const platform::Id&, Ref<platform::Error>*)>;
  const std::pair<const char*, Reader> readers[] = {
      {"QMFundraiserProfileModel", QMFundraiserProfileModel::valueWithJSONDictionary},
      {"QMActiveStandaloneFundraisersModel", QMActiveStandaloneFundraisersModel::valueWithJSONDictionary},
      {"QMBusinessKVEInfo", QMBusinessKVEInfo::valueWithJSONDictionary},
      {"QMBroadcastChatPreferences", QMBroadcastChatPreferences::valueWithJSONDictionary},
  };
  // The element inside would be a valid QMBusinessKVEInfo, so a reader that looked into the array
  // would wrongly succeed.
  auto array = json(R"([{"kve_label":"l","kve_url":"u"}])");
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    Ref<platform::Error> error;
    EXPECT_FALSE(read(array, &error));
    // Code 4 concerns the input as a whole, so the property is the word dictionary and not a
    // member of the model.
    expectError(error, 4, "dictionary", name);
    EXPECT_EQ(error->userInfo()->objectForKey("QMJSONCodingErrorJSON"), array);
    EXPECT_FALSE(read(array, nullptr));
    error = nullptr;
    EXPECT_FALSE(read(nullptr, &error));
    ASSERT_TRUE(error);
    // For nil input the error still has its JSON entry, filled with a Null object.
    EXPECT_TRUE(platform::isKind<platform::Null>(error->userInfo()->objectForKey("QMJSONCodingErrorJSON")));
  }
}

// Archives a value, decodes it under its class name and expects an equal object back.
TEST(ProfileModels, ArchivesRoundTrip) {
  // The unarchiver is asked for classes by name, so both registrations come before the first
  // decode. QMAPIPostBodyContents has a registration of its own.
  QMRegisterProfileModelCoding();
  QMAPIPostBodyContents::registerCodingClass();
  auto fundraiser = QMFundraiserProfileModel::valueWithJSONDictionary(json(kFundraiser), nullptr);
  ASSERT_TRUE(fundraiser);
  // Several values have nil members, and one holds another model in an array, so the round trip
  // also covers absent members and nested objects. The list has one element but a count of 4,
  // which shows that the count is stored and not worked out again.
  const std::pair<const char*, platform::Id> values[] = {
      {"QMFundraiserProfileModel", fundraiser},
      {"QMActiveStandaloneFundraisersModel", QMActiveStandaloneFundraisersModel::make(platform::arr({fundraiser}), 4)},
      {"QMBusinessKVEInfo", QMBusinessKVEInfo::make(nullptr, platform::str("l"), platform::str("p"), platform::str("u"))},
      {"QMBusinessInstantExperienceInfo",
       QMBusinessInstantExperienceInfo::make(platform::dict({{"contact_bar", "Call"}}), nullptr, platform::str("u"),
                                             nullptr)},
      {"QMBroadcastChatPreferences", QMBroadcastChatPreferences::make(2, platform::str("200"), true)},
      {"QMAPIPostBodyContents", QMAPIPostBodyContents::make(platform::dict({{"a", 1}}), platform::dict({{"a", "1"}}),
                                                            platform::dict({{"f", "path"}}), true)},
  };
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(value);
    ASSERT_TRUE(data);
    platform::Ref<platform::Error> error;
    // The data is passed by dereference, which is why the check above it is an ASSERT.
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass(name, *data, &error);
    ASSERT_TRUE(back) << (error ? error->localizedDescription() : "");
    EXPECT_TRUE(back->isEqual(*value));
    // Equal objects must have equal hashes, or a decoded copy would not be found in a set or
    // dictionary that holds the original.
    EXPECT_EQ(back->hash(), value->hash());
  }
}

TEST(ProfileModels, RecordsAnswerTheirInitialisersAndRequiredFields) {
  using foundation::QMDevirtualizedValueObject;
  // The names follow the argument order of make(): app ID, label, partner, URL. Reordering the
  // members of a record changes this string.
  EXPECT_EQ(QMDevirtualizedValueObject::initializerSelector(QMBusinessKVEInfo::internal_classInfo()),
            "initWithKveAppId:kveLabel:kvePartner:kveUrl:");
  EXPECT_EQ(QMDevirtualizedValueObject::initializerSelector(QMBroadcastChatPreferences::internal_classInfo()),
            "initWithSubscriptionStatus:statusCode:isBroadcastChannelCreator:");
  EXPECT_EQ(QMDevirtualizedValueObject::initializerSelector(QMAPIPostBodyContents::internal_classInfo()),
            "initWithRawParameters:parameters:fileParameters:isSigned:");
  // subscriptionStatus is a plain integer member, so reading it by key gives it wrapped in a
  // Number.
  EXPECT_EQ(platform::cast<platform::Number>(QMBroadcastChatPreferences::make(1, platform::str("200"), false)
                                                 ->valueForKey("subscriptionStatus"))
                ->integerValue(),
            1);

  // kveLabel may not be nil: an archive without it decodes to nil; kveAppId may.
  QMRegisterProfileModelCoding();
  // Both make() and the archiver accept the nil label. The rule takes effect at decoding, so the
  // archive itself exists and only reading it back gives nil.
  auto missingLabel = platform::KeyedArchiver::archivedDataWithRootObject(
      QMBusinessKVEInfo::make(platform::str("a"), nullptr, nullptr, platform::str("u")));
  ASSERT_TRUE(missingLabel);
  EXPECT_FALSE(platform::KeyedUnarchiver::unarchivedObjectOfClass("QMBusinessKVEInfo", *missingLabel));
}

}  // namespace
