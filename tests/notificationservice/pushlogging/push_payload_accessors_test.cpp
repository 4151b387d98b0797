// Payload accessors over valid, missing, wrong-type and odd values, and the logging-data lists
// they feed (compared after encoding, as the payload carries them).
#include "notificationservice/pushlogging/push_payload_accessors.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/app/temp_root.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"

namespace {

using namespace KVStructuredLoggerTypes::Enum;
using platform::arr;
using platform::dict;
using platform::Id;
using platform::num;
using platform::str;

// Sorted keys make the text independent of the dictionary's own order, and unescaped slashes keep
// it readable, so results can be compared with plain literals.
std::string json(const Id& object) {
  return platform::JSONSerialization::stringWithJSONObject(
      object, platform::JSONSerialization::kWritingSortedKeys | platform::JSONSerialization::kWritingWithoutEscapingSlashes);
}

/// A String holding bytes that are not UTF-8 (the platform keeps them as given).
Id invalidUTF8(const std::string& before, const std::string& after) {
  // The byte 0xFF cannot occur in UTF-8 at any position, so the text is invalid whatever surrounds
  // it. Callers choose the surroundings so that everything else is well formed.
  return std::make_shared<platform::String>(before + "\xFF" + after);
}

TEST(PushPayloadAccessors, Int64ValuesFromIntegersAndDecimalText) {
  struct Case {
    const char* name;
    Id value;
    std::optional<int64_t> expected;
  };
  // A value counts if it is an integer in the signed 64-bit range or text made of one optional
  // sign and ASCII digits, with nothing before or after. The limits are tested on both sides:
  // ...807 is accepted and ...808 is not, while with a minus sign ...808 still fits and ...809
  // does not. How a number is stored does not matter as long as it fits, so unsigned 5 passes;
  // booleans and reals are refused.
  const Case cases[] = {
      {"integer", num(42), 42},
      {"text", str("42"), 42},
      {"plus sign", str("+7"), 7},
      {"minus sign", str("-7"), -7},
      {"smallest", str("-9223372036854775808"), INT64_MIN},
      {"largest", str("9223372036854775807"), INT64_MAX},
      {"one past largest", str("9223372036854775808"), std::nullopt},
      {"one past smallest", str("-9223372036854775809"), std::nullopt},
      {"empty", str(""), std::nullopt},
      {"sign alone", str("-"), std::nullopt},
      {"two signs", str("+-1"), std::nullopt},
      {"leading space", str(" 1"), std::nullopt},
      {"trailing letter", str("12a"), std::nullopt},
      {"real text", str("1.0"), std::nullopt},
      {"non-ASCII digit", str("\xD9\xA1"), std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {"boolean", platform::boolean(true), std::nullopt},
      {"real", num(1.5), std::nullopt},
      {"unsigned past largest", num(9223372036854775808ULL), std::nullopt},
      {"unsigned that fits", num(5ULL), 5},
      {"null", platform::null(), std::nullopt},
      {"array", arr({1}), std::nullopt},
      {"missing", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // The null entry stands for a missing key and becomes an empty dictionary. A key holding the
    // platform's null object is a separate case in the table.
    auto payload = c.value ? dict({{"s", c.value}}) : dict({});
    EXPECT_EQ(int64PayloadValueForKey(*payload, "s"), c.expected) << c.name;
  }
}

TEST(PushPayloadAccessors, RecipientUserIdPrefersUWithoutFallingBack) {
  EXPECT_EQ(recipientUserIdFromPayload(*dict({{"u", "123"}, {"qmid", 456}})), 123);
  // Presence of "u" decides, not its usefulness: once the key exists, an unreadable value or a
  // null object ends the search and the valid 456 is not used. Falling back could attribute the
  // event to a different account.
  EXPECT_EQ(recipientUserIdFromPayload(*dict({{"u", "12a"}, {"qmid", 456}})), std::nullopt);
  EXPECT_EQ(recipientUserIdFromPayload(*dict({{"u", platform::null()}, {"qmid", 456}})), std::nullopt);
  EXPECT_EQ(recipientUserIdFromPayload(*dict({{"qmid", "456"}})), 456);
  EXPECT_EQ(recipientUserIdFromPayload(*dict({})), std::nullopt);
}

TEST(PushPayloadAccessors, BooleansAndText) {
  EXPECT_TRUE(isTarrowFromPayload(*dict({{"is_tarrow", true}})));
  // Only a real boolean true counts for this key. The number 1 and the text "true" are refused,
  // although the next accessor accepts both.
  for (const Id& odd : {Id(platform::boolean(false)), Id(num(1)), Id(str("true")), Id(platform::null())}) {
    EXPECT_FALSE(isTarrowFromPayload(*dict({{"is_tarrow", odd}}))) << platform::describe(odd);
  }
  EXPECT_FALSE(isTarrowFromPayload(*dict({})));

  struct Case {
    Id value;
    bool expected;
  };
  // This key works the other way round: the exact text "true" or the integer 1 counts, and a
  // boolean true does not. A real 1.0 is refused too, so the stored number type matters and not
  // only its value. Sharing one helper between the two keys would break one of them.
  const Case corvarrow[] = {
      {str("true"), true},  {str("false"), false}, {str("TRUE"), false}, {str("1"), false},
      {num(1), true},       {num(2), false},       {num(0), false},      {num(1.0), false},
      {platform::boolean(true), false},  // a boolean is not the integer 1
  };
  for (const auto& c : corvarrow) {
    EXPECT_EQ(isCorvarrowFromPayload(*dict({{"is_corvarrow", c.value}})), c.expected) << platform::describe(c.value);
  }

  EXPECT_EQ(stringPayloadValueForKey(*dict({{"pi", "abc"}}), "pi"), "abc");
  // A number is not turned into text; the result is the same as for a missing key.
  EXPECT_EQ(stringPayloadValueForKey(*dict({{"pi", 5}}), "pi"), std::nullopt);
  EXPECT_EQ(stringPayloadValueForKey(*dict({}), "pi"), std::nullopt);
}

TEST(PushPayloadAccessors, NestedValues) {
  // The nested id must be an integer. The text "77", which the general integer accessor would
  // accept, gives no value here. The unusable FCM entry beside it does no harm.
  EXPECT_EQ(pushTokenUserIdFromPayload(*dict({{"tkids", dict({{"APNS", 77}, {"FCM", "x"}})}})), 77);
  EXPECT_EQ(pushTokenUserIdFromPayload(*dict({{"tkids", dict({{"APNS", "77"}})}})), std::nullopt);
  EXPECT_EQ(pushTokenUserIdFromPayload(*dict({{"tkids", dict({{"FCM", 1}})}})), std::nullopt);
  EXPECT_EQ(pushTokenUserIdFromPayload(*dict({{"tkids", arr({77})}})), std::nullopt);

  EXPECT_EQ(pushInfraNotifIdFromPayload(*dict({{"pim", dict({{"pjid", "p-1"}})}})), "p-1");
  // One key that is not text spoils the whole nested dictionary, even though "pjid" itself is
  // fine. This is stricter than the token ids above, where a bad neighbour is ignored.
  EXPECT_EQ(pushInfraNotifIdFromPayload(*dict({{"pim", dict({{"pjid", "p-1"}, {1, "one"}})}})), std::nullopt);
  EXPECT_EQ(pushInfraNotifIdFromPayload(*dict({{"pim", dict({{"pjid", 1}})}})), std::nullopt);
  EXPECT_EQ(pushInfraNotifIdFromPayload(*dict({{"pim", "pjid"}})), std::nullopt);
}

TEST(PushPayloadAccessors, BadgeCountsFromJSONText) {
  // The counts arrive as JSON text inside the payload and are parsed first. Each count then
  // follows the integer rules: 3 and the text "4" are read, and 1.5 gives no value without
  // affecting the others.
  auto counts = dict({{"bc", R"({"ac":3,"di":"4","x":1.5})"}});
  EXPECT_EQ(badgeCountPayloadValueForKey(*counts, "ac"), 3);
  EXPECT_EQ(badgeCountPayloadValueForKey(*counts, "di"), 4);
  EXPECT_EQ(badgeCountPayloadValueForKey(*counts, "x"), std::nullopt);
  EXPECT_EQ(badgeCountPayloadValueForKey(*dict({{"bc", R"({"ac":3})"}}), "di"), std::nullopt);
  // The whole value is refused unless it is text holding a JSON object. That excludes an array, an
  // empty text and even a ready-made dictionary with the right content. In the last entry "ac" is
  // well formed, but the invalid byte in another member makes the entire text unusable.
  for (const Id& odd : {Id(str("not json")), Id(str("[3]")), Id(str("")), Id(dict({{"ac", 3}})),
                        invalidUTF8(R"({"ac":3,"n":")", R"("})")}) {
    auto payload = dict({{"bc", odd}});
    EXPECT_FALSE(badgeCountsFromPayload(*payload)) << platform::describe(odd);
    EXPECT_EQ(badgeCountPayloadValueForKey(*payload, "ac"), std::nullopt) << platform::describe(odd);
  }
}

TEST(PushPayloadAccessors, LandingQueryValues) {
  struct Case {
    const char* name;
    Id qm;
    std::optional<std::string> fncToken;
    std::optional<std::string> messageId;
  };
  // Each text goes through both accessors, which read it differently. The message id needs a link
  // whose path is direct_v2, with or without a trailing slash; escapes are decoded, a plus stays a
  // plus, and a bare x counts as "1". The token is taken from plain query text, where a plus
  // becomes a space, escapes stay as they are, and a bare name gives an empty token. In both the
  // last value wins, but an x that does not decode is passed over, so x=5 followed by x=%FF gives
  // "5".
  const Case cases[] = {
      {"direct link", str("https://corvane.example/direct_v2?x=77"), std::nullopt, "77"},
      {"trailing slash", str("https://corvane.example/direct_v2/?x=77"), std::nullopt, "77"},
      {"x without value", str("https://corvane.example/direct_v2?x"), std::nullopt, "1"},
      {"last x wins", str("https://corvane.example/direct_v2?x=5&x=6"), std::nullopt, "6"},
      {"escaped x", str("https://corvane.example/direct_v2?x=%41%20b"), std::nullopt, "A b"},
      {"plus stays", str("https://corvane.example/direct_v2?x=a+b"), std::nullopt, "a+b"},
      {"x not UTF-8", str("https://corvane.example/direct_v2?x=%FF"), std::nullopt, std::nullopt},
      {"bad x skipped", str("https://corvane.example/direct_v2?x=5&x=%FF"), std::nullopt, "5"},
      {"other path", str("https://corvane.example/direct_v3?x=1"), std::nullopt, std::nullopt},
      {"no query", str("https://corvane.example/direct_v2"), std::nullopt, std::nullopt},
      {"not a URL", str("direct_v2 x=1"), std::nullopt, std::nullopt},
      {"token", str("fnc_token=abc&x=1"), "abc", std::nullopt},
      {"plus is space", str("fnc_token=a+b"), "a b", std::nullopt},
      {"token without value", str("fnc_token"), "", std::nullopt},
      {"last token wins", str("fnc_token=1&fnc_token=2"), "2", std::nullopt},
      // The landing query is plain text: an escape in it is taken literally.
      {"escape is literal", str("fnc_token=a%20b"), "a%20b", std::nullopt},
      {"token not UTF-8", invalidUTF8("fnc_token=a", ""), std::nullopt, std::nullopt},
      {"no token", str("a=1"), std::nullopt, std::nullopt},
      {"not text", num(5), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto payload = dict({{"qm", c.qm}});
    EXPECT_EQ(landingFnCTokenFromPayload(*payload), c.fncToken) << c.name;
    EXPECT_EQ(messageIdFromLandingLink(*payload), c.messageId) << c.name;
  }
  // With no landing text at all there is no token, which differs from the empty token that a bare
  // "fnc_token" gives.
  EXPECT_EQ(landingFnCTokenFromPayload(*dict({})), std::nullopt);
}

TEST(PushPayloadAccessors, TypedAttributesAreFoundOnlyAsTheirOwnType) {
  // The typed attributes are stored as enumeration values, so the accessors check the enumeration
  // itself and not just its text or number. Each wrong entry here looks plausible: a correct wire
  // text, and a value from a neighbouring enumeration.
  auto payload = dict({
      {kPushLoggingPushTypeKey, velmarValue(QmNotificationEventsPushChannelTypeEnum::TOLV)},
      {kPushLoggingPlatformTypeKey, str("direct_open")},  // wire text is not a stored attribute
      {kPushLoggingRenderTargetKey, velmarValue(QmNotificationPlatformEnum::DIRECT_OPEN)},  // wrong enumeration
      {kPushLoggingAppStartupTypeKey, velmarValue(QmNotificationAppStartupTypeEnum::WARM_HOT)},
      {kPushLoggingFeatureTagsKey, arr({velmarValue(MessagingFeature::LOCKED_CHAT),
                                        velmarValue(MessagingFeature::LOCKED_CHAT)})},
      {kPushLoggingInterruptionLevelKey, num(2)},
  });
  EXPECT_EQ(pushChannelTypeFromPayload(*payload), QmNotificationEventsPushChannelTypeEnum::TOLV);
  EXPECT_EQ(platformFromPayload(*payload), std::nullopt);
  // DIRECT_OPEN is case 0 of its own enumeration, and so is CUSTOM_IN_APP of the render targets. A
  // check by number alone would wrongly return a target here.
  EXPECT_EQ(renderTargetFromPayload(*payload), std::nullopt);
  EXPECT_EQ(appStartupTypeFromPayload(*payload), QmNotificationAppStartupTypeEnum::WARM_HOT);
  // The tag list comes back as stored, with order and repetitions kept.
  EXPECT_EQ(featureTagsFromPayload(*payload),
            (std::vector<MessagingFeature>{MessagingFeature::LOCKED_CHAT, MessagingFeature::LOCKED_CHAT}));
  EXPECT_EQ(interruptionLevelFromPayload(*payload), 2u);

  // An empty list is a value of its own and must not be confused with the missing key further
  // down, which gives none.
  EXPECT_EQ(featureTagsFromPayload(*dict({{kPushLoggingFeatureTagsKey, arr({})}})), std::vector<MessagingFeature>{});
  // 68 is the raw value of IS_BRASK, but as a bare number it is not a stored feature. One such
  // element makes the whole list unusable; it is not skipped.
  EXPECT_EQ(featureTagsFromPayload(*dict({{kPushLoggingFeatureTagsKey,
                                           arr({velmarValue(MessagingFeature::IS_BRASK), 68})}})),
            std::nullopt);
  EXPECT_EQ(featureTagsFromPayload(*dict({})), std::nullopt);
  // The level is unsigned, so -1 must be refused before conversion; otherwise it would wrap to a
  // huge level.
  EXPECT_EQ(interruptionLevelFromPayload(*dict({{kPushLoggingInterruptionLevelKey, -1}})), std::nullopt);
  EXPECT_EQ(interruptionLevelFromPayload(*dict({{kPushLoggingInterruptionLevelKey, "2"}})), std::nullopt);
}

TEST(PushPayloadAccessors, NotificationLoggingData) {
  using KVStructuredLoggerTypes::Struct::Qmnotificationloggingdata;
  // Takes the path of a real event: the payload becomes a schema list, the list a structure, and
  // the structure a dictionary that is written as JSON. Comparing the final text shows which
  // members are left out, which the list alone would not tell.
  auto encoded = [](const Id& payload) {
    return json(Qmnotificationloggingdata::fromSchemaList(
                    buildPushNotificationLoggingData(*platform::cast<platform::Dictionary>(payload)))
                    ->dictionary());
  };
  // Some members are always sent, with placeholder text or 0 when the payload has nothing for
  // them. Others, such as the sender, the trace and the message id, are left out instead.
  EXPECT_EQ(encoded(dict({})),
            R"({"ndid":"empty-or-null-qmios","notification_behavior":0,"notification_channel":1,)"
            R"("notification_type":"empty-or-null-qmios","recipient_qm_id":0})");
  // Recipient 123 is given as text and sender 456 as a number, and both are written as numbers.
  // The message id 77 comes from the landing link and stays text. Compared with the empty payload,
  // the behavior changes from 0 to 1 because of the integer under content-available.
  EXPECT_EQ(encoded(dict({{"aps", dict({{"content-available", 1}})},
                          {"pi", "ndid-1"},
                          {"c", "direct_v2_text"},
                          {"ti", "trace"},
                          {"rid", platform::null()},
                          {"u", "123"},
                          {"s", 456},
                          {"qm", "https://corvane.example/direct_v2?x=77"}})),
            R"({"message_id":"77","ndid":"ndid-1","notification_behavior":1,"notification_channel":1,)"
            R"("notification_objective":0,"notification_type":"direct_v2_text","recipient_qm_id":123,)"
            R"("sender_qm_id":456,"trace_id":"trace"})");
  // content-available other than the integer 1, and ids of the wrong type.
  EXPECT_EQ(encoded(dict({{"aps", dict({{"content-available", 0}})}, {"pi", 5}, {"c", 6}, {"s", "x"}})),
            encoded(dict({})));
  // The text "1" does not count as the integer 1 here, although the general integer accessor would
  // read it as such.
  EXPECT_EQ(encoded(dict({{"aps", dict({{"content-available", "1"}})}})), encoded(dict({})));
}

TEST(PushPayloadAccessors, AlertBehaviorAndBadgingData) {
  const char* labels[] = {"passive", "active", "time-sensitive", "critical"};
  // The level is an index into the four labels, so the order of the array above is what is being
  // tested.
  for (int level = 0; level <= 3; ++level) {
    auto list = buildAlertBehaviorData(*dict({{kPushLoggingInterruptionLevelKey, level}}));
    ASSERT_TRUE(list) << level;
    // The list has 11 entries for every level, but only the label has a value. Encoding drops the
    // empty ones, which is why a single member remains in the text below.
    EXPECT_EQ(list->size(), 11u);
    EXPECT_EQ(json(encodeSchemaPayload(*list)), std::string(R"({"ios_designation_label":")") + labels[level] + "\"}");
  }
  // 4 is the first level past the labels. An unknown or missing level gives no list at all, rather
  // than a list without a label.
  EXPECT_FALSE(buildAlertBehaviorData(*dict({{kPushLoggingInterruptionLevelKey, 4}})));
  EXPECT_FALSE(buildAlertBehaviorData(*dict({})));

  EXPECT_EQ(json(encodeSchemaPayload(buildBadgingCategoryData(3, nullptr))), R"({"badge_count":3})");
  // A missing count is left out and not written as 0, so the receiver can tell "not known" from an
  // empty badge.
  EXPECT_EQ(json(encodeSchemaPayload(buildBadgingCategoryData(std::nullopt, nullptr))), "{}");
}

TEST(PushPayloadAccessors, MessagingPlatformClassification) {
  struct Case {
    const char* name;
    std::string category;
    Id userInfo;
    const char* expected;
  };
  // The rules are tried in order and the first match decides. A broadcast category wins even over
  // an encrypted message, the two encryption marks win over the link, a direct link comes next,
  // and everything else is corvane. The "tarrow" row has a direct link as well, so it would turn
  // into direct_open if the last two checks changed places. Text that merely contains direct_v2
  // but does not form a link falls through to the default.
  const Case cases[] = {
      {"broadcast beats encrypted", "direct_v2_broadcast_chat_new_message", dict({{"is_tarrow", true}}),
       "direct_public"},
      {"broadcast creation", "direct_v2_broadcast_chat_creation", dict({}), "direct_public"},
      {"tarrow", "", dict({{"is_tarrow", true}, {"qm", "https://corvane.example/direct_v2"}}), "direct_private"},
      {"corvarrow text", "", dict({{"is_corvarrow", "true"}}), "direct_private"},
      {"direct link", "", dict({{"qm", "https://corvane.example/direct_v2?x=1"}}), "direct_open"},
      {"other link", "", dict({{"qm", "https://corvane.example/p/1"}}), "corvane"},
      {"not a link", "", dict({{"qm", "direct_v2 ?"}}), "corvane"},
      {"nothing", "", dict({}), "corvane"},
  };
  for (const auto& c : cases) {
    auto content = std::make_shared<platform::MutableNotificationContent>();
    content->setCategoryIdentifier(c.category);
    content->setUserInfo(platform::cast<platform::Dictionary>(c.userInfo));
    auto payload = setMessagingPlatformInPayload(*content);
    auto platform = platformFromPayload(*payload);
    ASSERT_TRUE(platform) << c.name;
    EXPECT_EQ(platformRawValue(*platform), c.expected) << c.name;
    // The result holds everything from the original plus exactly one key, so nothing was dropped
    // or added besides the platform.
    EXPECT_EQ(payload->count(), content->userInfo()->count() + 1) << c.name;
    // The content's own dictionary must stay as it was: the platform goes into a copy, and other
    // holders of the content do not see it.
    EXPECT_FALSE(content->userInfo()->objectForKey(kPushLoggingPlatformTypeKey)) << c.name;
  }
}

// Gives the test a temporary root directory, so the bundle written below stays out of the real
// file system layout.
class ClientTokenTest : public platform::testing::TempRootTest {};

TEST_F(ClientTokenTest, ReadsTheMainBundlesTextValue) {
  // This check has to come first, while no bundle with a token has been set up.
  EXPECT_EQ(clientTokenFromBundle(), std::nullopt);
  // Both rounds write to the same file and set the same bundle path. The second one therefore also
  // shows that the text from the first does not linger once the value is a number.
  for (const auto& [value, expected] : {std::pair<Id, std::optional<std::string>>{str("123|abc"), "123|abc"},
                                        std::pair<Id, std::optional<std::string>>{num(5), std::nullopt}}) {
    auto plist = platform::PropertyListSerialization::dataWithPropertyList(
        dict({{"HalvernClientToken", value}}), platform::PropertyListSerialization::Format::XML);
    // The bytes are used right after this, so a failed serialisation has to stop the test here
    // instead of dereferencing null.
    ASSERT_TRUE(plist);
    ASSERT_TRUE(platform::fs::writeFile(root_ + "/Test.app/Info.plist",
                                        std::string(plist->bytes().begin(), plist->bytes().end())));
    // The path is set only after the property list is on disk, so a reader of the bundle finds the
    // new content.
    platform::Bundle::setMainBundlePath(root_ + "/Test.app");
    EXPECT_EQ(clientTokenFromBundle(), expected);
  }
}

}  // namespace
