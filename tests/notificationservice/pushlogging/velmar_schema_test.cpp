// The payload encoder's shapes, the records and the push tray contexts. Encoded payloads are
// compared as sorted JSON text, which is what the analytics back end receives.
#include "notificationservice/pushlogging/velmar_schema.h"

#include <gtest/gtest.h>

#include "platform/formats/json.h"

namespace {

using namespace KVStructuredLoggerTypes::Enum;
using namespace KVStructuredLoggerTypes::Struct;
using platform::arr;
using platform::dict;
using platform::Id;
using platform::num;
using platform::str;

std::string schemaJson(const Id& object) {
  return platform::JSONSerialization::stringWithJSONObject(
      object, platform::JSONSerialization::kWritingSortedKeys | platform::JSONSerialization::kWritingFragmentsAllowed |
                  platform::JSONSerialization::kWritingWithoutEscapingSlashes);
}

TEST(VelmarSchema, EnumerationCasesGiveTheirWireValue) {
  EXPECT_TRUE(platform::isEqual(velmarValue(QmNotificationRenderTargetEnum::CUSTOM_IN_APP)->loggableValue(),
                                str("custom_in_app")));
  EXPECT_TRUE(platform::isEqual(velmarValue(QmNotificationRenderTargetEnum::SYSTEM)->loggableValue(), str("system")));
  // A messaging feature is its raw number, never its name.
  auto feature = velmarValue(MessagingFeature::IS_BRASK)->loggableValue();
  auto number = platform::cast<platform::Number>(feature);
  ASSERT_TRUE(number);
  EXPECT_TRUE(number->isInteger());
  EXPECT_EQ(number->longLongValue(), 68);

  // Boxed cases are equal by case and enumeration, and are read back only as their own type.
  EXPECT_TRUE(platform::isEqual(velmarValue(QmNotificationPlatformEnum::NOLVO),
                                velmarValue(QmNotificationPlatformEnum::NOLVO)));
  EXPECT_FALSE(platform::isEqual(velmarValue(QmNotificationPlatformEnum::DIRECT_OPEN),
                                 velmarValue(QmNotificationRenderTargetEnum::CUSTOM_IN_APP)));
  EXPECT_EQ(velmarCase<QmNotificationPlatformEnum>(velmarValue(QmNotificationPlatformEnum::NOLVO)),
            QmNotificationPlatformEnum::NOLVO);
  EXPECT_FALSE(velmarCase<QmNotificationPlatformEnum>(str("nolvo")));
  EXPECT_FALSE(velmarCase<QmNotificationPlatformEnum>(velmarValue(QmNotificationRenderTargetEnum::SYSTEM)));
}

TEST(VelmarSchema, AbsentValuesAreLeftOut) {
  EXPECT_EQ(encodeSchemaPayload({{"a", nullptr}, {"b", nullptr}})->count(), 0u);
  EXPECT_EQ(schemaJson(encodeSchemaPayload({{"a", nullptr}, {"b", num(0)}, {"c", platform::null()}})),
            R"({"b":0,"c":null})");  // an explicit null value is a value, not an absent one
}

TEST(VelmarSchema, ShapesConvertOnlyTheValueItself) {
  auto vanish = velmarValue(MessagingFeature::VANISH_MODE);
  auto disappearing = velmarValue(MessagingFeature::DISAPPEARING_MESSAGE);
  auto context = Pushtraycontext::fromSchemaList({{"tray_position", num(0)}});
  auto date = platform::date(0);

  struct Case {
    const char* name;
    Id value;
    const char* expected;
  };
  const Case cases[] = {
      {"features", arr({vanish, disappearing}), "[23,15]"},
      {"empty list", arr({}), "[]"},
      {"records", arr({context, context}), R"([{"tray_position":0},{"tray_position":0}])"},
      {"text to case", dict({{"p", velmarValue(QmNotificationPlatformEnum::CORVANE)}}), R"({"p":"corvane"})"},
      {"empty dictionary", dict({}), "{}"},
      {"text to record", dict({{"r", context}}), R"({"r":{"tray_position":0}})"},
      {"text to records", dict({{"r", arr({context})}}), R"({"r":[{"tray_position":0}]})"},
      {"integer keys", dict({{1, "a"}, {2, "b"}}), R"({"1":"a","2":"b"})"},
      {"boolean and real keys", dict({{true, 1}, {2.0, 2}, {0.5, 3}}), R"({"0.5":3,"2.0":2,"true":1})"},
      {"plain text", str("x"), R"("x")"},
      {"integers", arr({1, 2}), "[1,2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schemaJson(encodeSchemaPayload({{"k", c.value}})->objectForKey("k")), c.expected) << c.name;
  }

  // A key without a text form leaves the dictionary as it is (the same object).
  auto dated = dict({{date, "d"}, {1, "one"}});
  EXPECT_EQ(encodeSchemaPayload({{"k", dated}})->objectForKey("k"), dated);

  // Nested collections keep their contents: text -> list of cases keeps the cases unconverted,
  // and a mixed list is not a list of cases.
  auto nested = encodeSchemaPayload({{"k", dict({{"tags", arr({vanish})}})}})->objectForKey("k");
  auto tags = platform::cast<platform::Array>(platform::cast<platform::Dictionary>(nested)->objectForKey("tags"));
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->objectAtIndex(0), vanish);
  auto mixed = arr({vanish, 1});
  EXPECT_EQ(encodeSchemaPayload({{"k", mixed}})->objectForKey("k"), mixed);
  // A lone case or record is no shape either: builders store its wire form themselves.
  EXPECT_EQ(encodeSchemaPayload({{"k", vanish}})->objectForKey("k"), vanish);
}

// One record with absent, nested and enumeration fields, as the analytics back end receives it.
TEST(VelmarSchema, GoldenMessagingRecordWithTrayState) {
  auto attributes = Qmmessagingnotificationattributes::fromSchemaList({
      {"consistent_thread_kvid", nullptr},
      {"feature_tags", arr({velmarValue(MessagingFeature::VANISH_MODE),
                            velmarValue(MessagingFeature::DISAPPEARING_MESSAGE)})},
      {"is_bg_account", platform::boolean(false)},
      {"is_corvarrow", nullptr},
      {"messaging_debugging_data", nullptr},
      {"mitrace_id", num(77LL)},
      {"open_thread_id", str("340282366920938463463374607431768211455")},
      {"otid", nullptr},
      {"pellory_thread_id", nullptr},
      {"tarrow_thread_id", num(-5LL)},
      {"transport_type", nullptr},
  });
  auto contexts = buildPushTrayContexts({
      {.trayPosition = 0, .notificationType = "direct_v2_text", .groupLocalId = 1, .userLocalId = 1,
       .displayedTimestamp = 1700000000},
      {.trayPosition = 1, .notificationType = std::nullopt, .groupLocalId = 2, .userLocalId = std::nullopt,
       .displayedTimestamp = 1700000042},
  });
  auto tray = Pushtraystate::fromSchemaList({
      {"count", num(2LL)},
      {"group_count", num(2LL)},
      {"tray_context", std::make_shared<platform::Array>(std::vector<Id>(contexts.begin(), contexts.end()))},
  });
  auto payload = encodeSchemaPayload({
      {"messaging_data", attributes->dictionary()},  // builders store a lone record as its dictionary
      {"nav_chain", nullptr},
      {"platform", str(std::string(platformRawValue(QmNotificationPlatformEnum::DIRECT_PRIVATE)))},
      {"push_tray_state", tray->dictionary()},
  });
  EXPECT_EQ(schemaJson(payload),
            R"({"messaging_data":{"feature_tags":[23,15],"is_bg_account":false,"mitrace_id":77,)"
            R"("open_thread_id":"340282366920938463463374607431768211455","tarrow_thread_id":-5},)"
            R"("platform":"direct_private",)"
            R"("push_tray_state":{"count":2,"group_count":2,"tray_context":[)"
            R"({"displayed_timestamp":1700000000,"group_local_id":1,"is_grouped":true,)"
            R"("notification_type":"direct_v2_text","tray_position":0,"user_local_id":1},)"
            R"({"displayed_timestamp":1700000042,"group_local_id":2,"is_grouped":true,"tray_position":1}]}})");
}

TEST(VelmarSchema, TrayContextsOfOneAndNoNotifications) {
  auto single = buildPushTrayContexts({{.trayPosition = 0, .notificationType = std::nullopt, .groupLocalId = std::nullopt,
                                        .userLocalId = std::nullopt, .displayedTimestamp = 5}});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(schemaJson(single[0]->dictionary()), R"({"displayed_timestamp":5,"is_grouped":false,"tray_position":0})");
  EXPECT_TRUE(buildPushTrayContexts({}).empty());
}

TEST(VelmarSchema, RecordsCompareByTypeAndDictionary) {
  VelmarSchemaList list = {{"badge_count", num(3LL)}};
  EXPECT_TRUE(platform::isEqual(Badgingcategorydata::fromSchemaList(list), Badgingcategorydata::fromSchemaList(list)));
  EXPECT_EQ(Badgingcategorydata::fromSchemaList(list)->hash(), Badgingcategorydata::fromSchemaList(list)->hash());
  EXPECT_FALSE(platform::isEqual(Badgingcategorydata::fromSchemaList(list),
                                 Badgingcategorydata::fromSchemaList({{"badge_count", num(4LL)}})));
  // Keys the schema does not declare never reach the record.
  EXPECT_EQ(schemaJson(Badgingcategorydata::fromSchemaList({{"badge_count", num(1LL)}, {"tray_position", num(2LL)}})
                     ->dictionary()),
            R"({"badge_count":1})");
}

}  // namespace
