// Golden tables of the push-logging vocabulary: every case with its wire value, written out here
// a second time so a slip in the manifest shows up, plus the lookups with rules of their own and
// the generator's refusal of a broken manifest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "notificationservice/pushlogging/push_logging_vocabulary.h"
#include "notificationservice/pushlogging/velmar_schema.h"

namespace {

using namespace KVStructuredLoggerTypes::Enum;
using platform::num;

// Copies the wire table of an enumeration into strings, in table order. Comparing whole vectors
// then checks texts, order and length at once, and a failure prints both lists.
template <class E>
std::vector<std::string> wireTexts() {
  std::vector<std::string> texts;
  for (auto wire : PushLoggingEnumTraits<E>::kWire) texts.emplace_back(wire);
  return texts;
}

// Order counts as much as spelling, since a text's position is also its case number. A new text
// placed in the middle shifts the number of every later case.
TEST(PushLoggingEnums, TextEnumerationsHaveTheirWireTextsInCaseOrder) {
  EXPECT_EQ(wireTexts<QmNotificationEventsPushChannelTypeEnum>(),
            (std::vector<std::string>{
                "amazon", "apns", "failed", "kvns", "kvns_fcm", "kvns_gcm", "kvns_ios", "kvns_lite_fcm",
                "kvns_lite_gcm", "kvns_mqtt", "kvns_tizen", "kvns_web_encrypted",
                "kvns_web_encrypted_chrome_desktop", "kvns_web_encrypted_chrome_mweb",
                "kvns_web_encrypted_firefox_desktop", "kvns_web_encrypted_firefox_mweb",
                "kvns_web_unencrypted_desktop", "kvns_web_unencrypted_mweb", "kvns_web_unencrypted_unknown",
                "kvns_web_vapid_chrome_desktop", "kvns_web_vapid_chrome_mweb", "kvns_web_vapid_edge_desktop",
                "kvns_web_vapid_edge_mweb", "kvns_web_vapid_firefox_desktop", "kvns_web_vapid_firefox_mweb",
                "fcm", "quade", "local", "mem", "mqtt", "tolv", "node2dm_gcm", "node2dm_windows", "none",
                "not_attempted", "pushkit", "pyapns", "realtime_local", "sync", "unknown"}));
  EXPECT_EQ(wireTexts<QmNotificationPlatformEnum>(),
            (std::vector<std::string>{"direct_open", "direct_private", "direct_public", "corvane", "corvane_www",
                                      "nolvo", "unknown"}));
  EXPECT_EQ(wireTexts<QmNotificationRenderTargetEnum>(), (std::vector<std::string>{"custom_in_app", "system"}));
  EXPECT_EQ(wireTexts<QmNotificationAppStartupTypeEnum>(),
            (std::vector<std::string>{"cold", "hot", "luke_warm", "warm_hot"}));
  // Wire texts are compared with their exact letter case, and this list mixes both kinds: "app" is
  // lower case while the other two are upper case.
  EXPECT_EQ(wireTexts<QMNotificationLoggingSource>(), (std::vector<std::string>{"app", "NSE", "NCE"}));
  EXPECT_EQ(wireTexts<QMNotificationAppStateEnum>(),
            (std::vector<std::string>{"active", "background", "foreground", "inactive", "unknown"}));
  EXPECT_EQ(wireTexts<QMNotificationRevokeReasonEnum>(),
            (std::vector<std::string>{"app_start", "edit_message", "expired", "thread_entry", "unsend"}));
  // UNKNOWN is a regular entry in alphabetical position, with UPDATE_APP after it, so it does not
  // mark the end of the list.
  EXPECT_EQ(wireTexts<QMNotificationActionIdEnum>(),
            (std::vector<std::string>{"ACCEPT_FOLLOW", "CALL_BACK", "COMMENT_LIKE", "COMMENT_REPLY",
                                      "DIRECT_TEXT_LIKE", "DIRECT_TEXT_REPLY", "LIKE", "LOCAL_REPLY_REMINDER",
                                      "REPLY", "SECURE_DIRECT_TEXT_REPLY", "SETTLE_AD_ACCOUNT", "SHARE_RETRY",
                                      "SHOW_COMMENTS", "SHOW_FOLLOW_REQUESTS", "SHOW_HASHTAG", "SHOW_POST",
                                      "SHOW_PROFILE", "TWO_FACTOR_AUTHENTICATION_REQUEST_APPROVE",
                                      "TWO_FACTOR_AUTHENTICATION_REQUEST_DENY", "UNKNOWN", "UPDATE_APP"}));
}

TEST(PushLoggingEnums, CaseNumbersAndNamesOtherCallersRelyOn) {
  // The push-type setters use these case numbers; case names are the upper-cased wire texts.
  EXPECT_EQ(static_cast<int>(QmNotificationEventsPushChannelTypeEnum::APNS), 1);
  // Counting from amazon as 0, the table above puts fcm at 25 and quade at 26. A text inserted
  // before them would break this line even if the golden list were updated with it.
  EXPECT_EQ(static_cast<int>(QmNotificationEventsPushChannelTypeEnum::QUADE), 26);
  EXPECT_EQ(static_cast<int>(QmNotificationEventsPushChannelTypeEnum::MEM), 28);
  EXPECT_EQ(static_cast<int>(QmNotificationEventsPushChannelTypeEnum::TOLV), 30);
  EXPECT_EQ(static_cast<int>(QmNotificationEventsPushChannelTypeEnum::PUSHKIT), 35);
  EXPECT_EQ(pushChannelTypeRawValue(QmNotificationEventsPushChannelTypeEnum::KVNS_WEB_VAPID_EDGE_MWEB),
            "kvns_web_vapid_edge_mweb");
  EXPECT_EQ(platformRawValue(QmNotificationPlatformEnum::DIRECT_OPEN), "direct_open");
  EXPECT_EQ(appStartupTypeRawValue(QmNotificationAppStartupTypeEnum::LUKE_WARM), "luke_warm");
  EXPECT_EQ(renderTargetRawValue(QmNotificationRenderTargetEnum::CUSTOM_IN_APP), "custom_in_app");
  // The position follows from the action list: 19 texts stand before UNKNOWN, numbered 0 to 18.
  EXPECT_EQ(static_cast<int>(QMNotificationActionIdEnum::UNKNOWN), 19);
  // A value outside the cases has no wire text (and is never read past the table).
  EXPECT_EQ(loggingSourceRawValue(static_cast<QMNotificationLoggingSource>(3)), "");
}

TEST(PushLoggingEnums, MessagingFeaturesAreRawValuesZeroToSeventySevenAndNineHundredNinetyNine) {
  using Traits = PushLoggingEnumTraits<MessagingFeature>;
  // 0 to 77 makes 78 values, and 999 is one more.
  ASSERT_EQ(Traits::kCount, 79u);
  for (int64_t raw = 0; raw <= 77; ++raw) {
    // Each value goes from wire to case and back, so a gap or a swapped entry in the range shows
    // up with the raw number that failed.
    auto feature = pushLoggingEnumFromWire<MessagingFeature>(raw);
    ASSERT_TRUE(feature) << raw;
    EXPECT_EQ(messagingFeatureRawValue(*feature), raw);
  }
  // From here on raw value and case number part ways: with 79 cases no case number comes near 999.
  // Code that casts a feature to an integer would send the wrong value, so the raw value has to
  // come from the lookup.
  auto last = pushLoggingEnumFromWire<MessagingFeature>(999);
  ASSERT_TRUE(last);
  EXPECT_EQ(messagingFeatureRawValue(*last), 999);
  // These are the direct neighbours of the valid values. 78 matters most: it is a valid case
  // number among 79 cases, but not a raw value, so it must be refused.
  for (int64_t missing : {int64_t{78}, int64_t{998}, int64_t{1000}, int64_t{-1}}) {
    EXPECT_FALSE(pushLoggingEnumFromWire<MessagingFeature>(missing)) << missing;
  }
  // The loop above proves only that the numbers exist. These lines tie names to numbers, which a
  // shifted name column would break.
  EXPECT_EQ(messagingFeatureRawValue(MessagingFeature::DISAPPEARING_MESSAGE), 15);
  EXPECT_EQ(messagingFeatureRawValue(MessagingFeature::VANISH_MODE), 23);
  EXPECT_EQ(messagingFeatureRawValue(MessagingFeature::LOCKED_CHAT), 63);
  EXPECT_EQ(messagingFeatureRawValue(MessagingFeature::NPC_HIDE_MESSAGE_CONTENT), 64);
  EXPECT_EQ(messagingFeatureRawValue(MessagingFeature::IS_BRASK), 68);
}

TEST(PushLoggingEnums, ConstructionFromWireValuesIsExact) {
  EXPECT_EQ(pushLoggingEnumFromWire<QmNotificationEventsPushChannelTypeEnum>("kvns"),
            QmNotificationEventsPushChannelTypeEnum::KVNS);
  // The text resolves to its position in the table: amazon, apns and failed take 0 to 2, so kvns
  // is 3.
  EXPECT_EQ(static_cast<int>(*pushLoggingEnumFromWire<QmNotificationEventsPushChannelTypeEnum>("kvns")), 3);
  // Nothing is folded or trimmed before the comparison: other letter case, an empty text and a
  // trailing space each give no value.
  EXPECT_FALSE(pushLoggingEnumFromWire<QmNotificationEventsPushChannelTypeEnum>("KVNS"));
  EXPECT_FALSE(pushLoggingEnumFromWire<QmNotificationPlatformEnum>(""));
  EXPECT_FALSE(pushLoggingEnumFromWire<QmNotificationRenderTargetEnum>("system "));

  EXPECT_EQ(pushLoggingEnumFromCaseNumber<QMNotificationLoggingSource>(1), QMNotificationLoggingSource::NSE);
  // The three sources have the numbers 0 to 2, so 3 is the first one past the end. Both bounds are
  // checked before a number becomes a case.
  EXPECT_FALSE(pushLoggingEnumFromCaseNumber<QMNotificationLoggingSource>(3));
  EXPECT_FALSE(pushLoggingEnumFromCaseNumber<QMNotificationLoggingSource>(-1));
}

TEST(PushLoggingEnums, ApplicationStateFromPlatformNumber) {
  struct Case {
    platform::Ref<platform::Number> number;
    std::string_view wire;
  };
  // The platform's numbers are not the case numbers of this enumeration. Platform 1 means
  // inactive, which is case 3 here, while case 1 is background; a plain cast would therefore log
  // the wrong state. Negative, too large and missing numbers all become unknown rather than no
  // value.
  const Case cases[] = {
      {num(0), "active"},  {num(1), "inactive"}, {num(2), "background"}, {num(3), "unknown"},
      {num(-1), "unknown"}, {nullptr, "unknown"}, {num(2.7), "background"},  // integer value of a real
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appStateRawValue(pushLoggingEnumFromNumber(c.number)), c.wire) << platform::describe(c.number);
  }
}

TEST(PushLoggingEnums, ActionIdentifiersAndRevokeReasons) {
  EXPECT_EQ(actionIdFromIdentifier("LIKE"), QMNotificationActionIdEnum::LIKE);
  EXPECT_EQ(actionIdFromIdentifier("UPDATE_APP"), QMNotificationActionIdEnum::UPDATE_APP);
  // An unmatched identifier gives UNKNOWN and not an empty result, so callers always get a case.
  // The text "UNKNOWN" ends at the same case.
  for (std::string_view other : {"UNKNOWN", "", "like", "LIKE "}) {
    EXPECT_EQ(actionIdFromIdentifier(other), QMNotificationActionIdEnum::UNKNOWN) << other;
  }

  EXPECT_EQ(revokeReasonFromText("unsend"), QMNotificationRevokeReasonEnum::UNSEND);
  EXPECT_EQ(revokeReasonFromText("expired"), QMNotificationRevokeReasonEnum::EXPIRED);
  EXPECT_EQ(revokeReasonFromText("thread_entry"), QMNotificationRevokeReasonEnum::THREAD_ENTRY);
  EXPECT_EQ(revokeReasonFromText("app_start"), QMNotificationRevokeReasonEnum::APP_START);
  // "edit_message" is in the wire table of revoke reasons, yet this lookup does not accept it. It
  // knows only the four texts above and gives no value for others, so it cannot be replaced by the
  // general wire lookup.
  for (std::string_view other : {"edit_message", "UNSEND", ""}) {
    EXPECT_FALSE(revokeReasonFromText(other)) << other;
  }
}

// The generator refuses a manifest whose transcription went wrong, naming file and line.
TEST(PushLoggingEnumsGenerator, RefusesBrokenManifests) {
  struct Case {
    const char* manifest;
    const char* message;
  };
  const Case cases[] = {
      {"enum A velmar text wire=aRaw count=3\n  x\n  y\nend\n", ":4: A lists 2 cases, its count is 3"},
      {"enum A velmar text wire=aRaw count=2\n  x\n  x y\nend\n", ":3: repeated wire value x"},
      {"enum A velmar integer wire=aRaw count=1\n  9223372036854775808 BIG\nend\n", "does not fit 64 bits"},
      {"enum A plain text wire=aRaw count=1\n  two-words\nend\n", "is not an identifier"},
      {"enum A plain text wire=aRaw count=1\n  x\n", ":1: enumeration A has no 'end'"},
  };
  // The process id keeps test processes that run at the same time and share the temporary
  // directory from overwriting each other's files.
  const std::string base = ::testing::TempDir() + "/push_logging_enums_" + std::to_string(::getpid());
  for (const auto& c : cases) {
    const std::string manifest = base + ".manifest";
    const std::string errors = base + ".err";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // generator started below would otherwise risk reading an incomplete manifest.
    std::ofstream(manifest) << c.manifest;
    const std::string command = std::string(KV_PYTHON3) + " " + KV_PUSH_LOGGING_ENUMS_GEN + " --manifest " +
                                manifest + " --output " + base + ".h 2>" + errors;
    // The exit status has to signal the refusal, since a build stops on the status and not on the
    // text of the message.
    EXPECT_NE(std::system(command.c_str()), 0) << c.manifest;
    std::ifstream in(errors);
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function instead of a string.
    std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A substring is searched for because the message begins with the path of the temporary
    // manifest, which differs from run to run.
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    std::remove(manifest.c_str());
    std::remove(errors.c_str());
  }
}

}  // namespace
