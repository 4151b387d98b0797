// The access-library logger: which errors are real failures, the debug dictionary, the records
// of handler and fetch events, privacy events, and the request markers with their annotations.
#include "session/accesslibrary/access_logger.h"

#include <gtest/gtest.h>

#include "foundation/process_environment.h"
#include "perfmarkers/mrk_test_support.h"
#include "platform/formats/json.h"
#include "platform/keychain/keychain.h"
#include "session/keychain/key_coffer.h"
#include "tests/session/accesslibrary/recording_event_logger.h"

namespace {

namespace kc = platform::keychain;
using halvern::perflogger::MRKRecordingListener;
using platform::Ref;
using accesslibrary_test::Record;
using accesslibrary_test::RecordingEventLogger;

// The fetch test searches each debug dictionary for the substring SECRET, so this value has to
// keep it; without it that search would pass on any output.
constexpr const char* kLoggerToken = "EAAtokenSECRET123";

// GoogleTest builds a new fixture object for each test, so the recorder starts empty and logData
// starts fresh. Members initialise in declaration order, so events has to stay above logger, which
// is built from it.
class AccessLibraryLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingEventLogger> events = std::make_shared<RecordingEventLogger>();
  FXAccessLibraryLogger logger{events};
  std::shared_ptr<FXAccessLibraryLogData> logData = std::make_shared<FXAccessLibraryLogData>(std::string("here"));
};

Ref<platform::Error> error(const char* domain, long long code) { return platform::Error::make(domain, code); }

// The verdict depends on domain and code together. Code -36 is harmless in both keychain domains,
// while in the library's own domain 0 and 2 to 5 are harmless and 1, 6, 40 and -1 are real.
// NSCocoaErrorDomain shows that a foreign domain counts as a failure even with code 0.
TEST(AccessLibraryFailures, RealFailureRules) {
  struct Case {
    const char* domain;
    long long code;
    bool real;
  } cases[] = {
      {kc::kOSStatusErrorDomain, -25300, false}, {kc::kOSStatusErrorDomain, -25291, false},
      {kc::kOSStatusErrorDomain, -36, false},    {kc::kOSStatusErrorDomain, 0, false},
      {kc::kOSStatusErrorDomain, -25308, true},  {kc::kOSStatusErrorDomain, -34018, true},
      {KeyCofferErrorDomain, -25300, false},     {KeyCofferErrorDomain, -36, false},
      {KeyCofferErrorDomain, -25299, true},      {KeyCofferErrorDomain, 1, true},
      {FXAccessLibraryErrorDomain, 0, false},    {FXAccessLibraryErrorDomain, 1, true},
      {FXAccessLibraryErrorDomain, 2, false},    {FXAccessLibraryErrorDomain, 3, false},
      {FXAccessLibraryErrorDomain, 4, false},    {FXAccessLibraryErrorDomain, 5, false},
      {FXAccessLibraryErrorDomain, 6, true},     {FXAccessLibraryErrorDomain, 40, true},
      {FXAccessLibraryErrorDomain, -1, true},    {"NSCocoaErrorDomain", 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FXAccessLibraryLogger::isTrueFXALFailure(error(c.domain, c.code)), c.real) << c.domain << " " << c.code;
    // The first error, code 2, is harmless by the table, so the list's verdict rests on the
    // second: with -25308 beside it the list is a failure, with -25300 it is still a success.
    EXPECT_EQ(FXAccessLibraryLogger::isSuccessWithErrors({error(FXAccessLibraryErrorDomain, 2), error(c.domain, c.code)}),
              !c.real);
  }
  EXPECT_FALSE(FXAccessLibraryLogger::isTrueFXALFailure(nullptr));
  EXPECT_TRUE(FXAccessLibraryLogger::isSuccessWithErrors({}));
}

// Three errors go in and two come out in their original order: the -25300 keychain error is
// dropped, while code 6 and the foreign domain's code 7 stay. Each survivor becomes a dictionary
// of domain, code, userInfo and description.
TEST(AccessLibraryFailures, SanitisedErrorsKeepOnlyRealFailures) {
  auto sanitized = FXAccessLibraryLogger::sanitizeErrors(
      {error(kc::kOSStatusErrorDomain, -25300),
       platform::Error::make(FXAccessLibraryErrorDomain, 6, platform::dict({{"appSource", "Lumora"}})),
       error("other", 7)});
  ASSERT_EQ(sanitized->count(), 2u);
  auto first = platform::cast<platform::Dictionary>(sanitized->objectAtIndex(0));
  EXPECT_EQ(platform::describe(first->objectForKey("domain")), FXAccessLibraryErrorDomain);
  EXPECT_EQ(platform::describe(first->objectForKey("code")), "6");
  EXPECT_TRUE(first->objectForKey("userInfo")->isEqual(*platform::dict({{"appSource", "Lumora"}})));
  EXPECT_FALSE(platform::describe(first->objectForKey("description")).empty());
  auto second = platform::cast<platform::Dictionary>(sanitized->objectAtIndex(1));
  // An error made without user info still gets the key, with an empty dictionary as its value.
  EXPECT_TRUE(second->objectForKey("userInfo")->isEqual(*platform::dict({})));
}

// Event 12 puts the error list into "errors" as JSON text, while event 6 puts a single error's
// description there; the caller name is added to both once it is set.
TEST(AccessLibraryFailures, DebugDictionary) {
  FXAccessLibraryLogData logData(std::nullopt);
  // No failures: an empty JSON list; no error and no caller name: nothing.
  auto none = platform::cast<platform::Array>(platform::JSONSerialization::JSONObjectWithData(
      platform::describe(FXAccessLibraryLogger::getDebugTestDataForEvent(12, logData)->objectForKey("errors"))));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(FXAccessLibraryLogger::getDebugTestDataForEvent(6, logData)->empty());

  // A keychain error whose user info JSON cannot carry.
  logData.setErrors({platform::Error::make(kc::kOSStatusErrorDomain, -25308,
                                           platform::dict({{"raw", platform::dataOf("\x01")}}))});
  logData.setCallerName(std::string("feature"));
  auto debug = FXAccessLibraryLogger::getDebugTestDataForEvent(12, logData);
  // A raw data object has no JSON form, so the text falls back to a fixed constant, and the caller
  // name is still delivered beside it.
  EXPECT_EQ(platform::describe(debug->objectForKey("errors")), kFXErrorsNotSerializable);
  EXPECT_EQ(platform::describe(debug->objectForKey("caller_name")), "feature");

  // This replaces the list. Had the earlier error with raw data stayed, the text would again be
  // the fixed constant and would not parse.
  logData.setErrors({platform::Error::make(kc::kOSStatusErrorDomain, -25308, platform::dict({{"k", "v"}}))});
  const std::string text = platform::describe(FXAccessLibraryLogger::getDebugTestDataForEvent(12, logData)->objectForKey("errors"));
  auto parsed = platform::cast<platform::Array>(platform::JSONSerialization::JSONObjectWithData(text));
  ASSERT_TRUE(parsed) << text;
  EXPECT_NE(text.find('\n'), std::string::npos);  // pretty printed
  EXPECT_EQ(platform::describe(platform::cast<platform::Dictionary>(parsed->objectAtIndex(0))->objectForKey("code")),
            "-25308");

  // Other events carry the last error's description.
  logData.setError(error(FXAccessLibraryErrorDomain, 3));
  debug = FXAccessLibraryLogger::getDebugTestDataForEvent(6, logData);
  EXPECT_EQ(platform::describe(debug->objectForKey("errors")), logData.error()->description());
  EXPECT_EQ(platform::describe(debug->objectForKey("caller_name")), "feature");
}

// The expected rows read as event number, app number, credential number, device item type and a
// last column that is 1 for device queries and 0 for account ones. Each save or remove gives two
// rows with the same target: 6 and 17 for a save that counts as successful, 3 and 18 for a failed
// remove, 5 and 20 for a successful one.
TEST_F(AccessLibraryLoggerTest, SaveAndRemoveRecords) {
  const FXAccountKeychainQuery account(6, 1, std::string("7"));
  // The write failed with not-found, which is not a real failure: 6, then 17.
  logger.logSaveEventWithQuery(account, false, {error(kc::kOSStatusErrorDomain, -25300)}, logData);
  EXPECT_EQ(events->records(), (std::vector<Record>{{6, 6, 1, 0, 0}, {17, 6, 1, 0, 0}}));
  // The harmless error does not change the outcome, yet it is still kept on logData.
  EXPECT_EQ(logData->error()->code(), -25300);
  EXPECT_EQ(events->events[0].version, "0.1");

  events->events.clear();
  // The argument order is reversed against the account query: item type 2 comes first, then app 1,
  // as the expected rows show.
  const FXDeviceKeychainQuery device(2, 1);
  logger.logRemoveEventWithQuery(device, false, {error(kc::kOSStatusErrorDomain, -25308)}, logData);
  logger.logRemoveEventWithQuery(device, true, {}, logData);
  EXPECT_EQ(events->records(),
            (std::vector<Record>{{3, 1, 0, 2, 1}, {18, 1, 0, 2, 1}, {5, 1, 0, 2, 1}, {20, 1, 0, 2, 1}}));

  events->events.clear();
  // Apps are flags here, not numbers: 64 | 2 means app numbers 6 and 1. The two operation events
  // give one row per call, with the same 4, 0, 1 for both requests, whereas events 7 and 1 give
  // one row per target. In the last call credential flags 8 | 1 become numbers 4 and 2, since flag
  // 1 is visited first and maps to 4.
  FXAccountRequestQuery request(64 | 2, 1);
  logger.logOperationEventV2(16, request, logData);
  logger.logOperationEventV2(19, FXDeviceRequestQuery(2, 1), logData);
  logger.logAccessLibraryEventWithEventV2(7, request.keychainQueries(), logData);
  logger.logLegacyAuthTokenEventWithEvent(1, 64 | 1, 8 | 1, logData);
  EXPECT_EQ(events->records(), (std::vector<Record>{{16, 4, 0, 1, 0}, {19, 4, 0, 1, 1}, {7, 1, 4, 0, 0},
                                                    {7, 6, 4, 0, 0}, {1, 0, 4, 0, 0}, {1, 0, 2, 0, 0},
                                                    {1, 6, 4, 0, 0}, {1, 6, 2, 0, 0}}));
}

// A fetch without real failures ends with a 14 row, one with a real failure ends with a 12 row.
// Each item found adds its own 2 row before that.
TEST_F(AccessLibraryLoggerTest, FetchRecords) {
  // An empty account fetch: result record (4, 2); an empty device fetch: (4, 0, 1, 1).
  logger.logFetchEventWithItems({}, {}, FXQueryTypeAccount, logData);
  logger.logFetchEventWithItems({}, {error(kc::kOSStatusErrorDomain, -25300)}, FXQueryTypeDevice, logData);
  EXPECT_EQ(events->records(), (std::vector<Record>{{14, 4, 2, 0, 0}, {14, 4, 0, 1, 1}}));
  EXPECT_TRUE(logData->errors().empty());
  EXPECT_TRUE(events->privacy.empty());

  events->events.clear();
  logData->setCallerName(std::string("feature"));
  // Two accounts with different numbers, (6, 4) and (1, 1), show whose numbers the closing row
  // takes: the expected 12 row has 6 and 4, those of the first item.
  auto numeric = std::make_shared<FXAccountItem>(std::string("1234"), kc::SecretBytes(kLoggerToken), 6, 4);
  auto odd = std::make_shared<FXAccountItem>(std::string("abc"), kc::SecretBytes(kLoggerToken), 1, 1);
  const FXErrors failures{error(kc::kOSStatusErrorDomain, -25308)};
  logger.logFetchEventWithItems({numeric, odd}, failures, FXQueryTypeAccount, logData);
  EXPECT_EQ(events->records(), (std::vector<Record>{{2, 6, 4, 0, 0}, {2, 1, 1, 0, 0}, {12, 6, 4, 0, 0}}));
  ASSERT_EQ(events->privacy.size(), 2u);
  // The user ID "1234" is turned into a number; "abc" cannot be, and its event goes out with uid 0
  // instead of being skipped.
  EXPECT_EQ(events->privacy[0].uid, 1234);
  EXPECT_EQ(events->privacy[0].appSource, 6);
  EXPECT_EQ(events->privacy[0].callerName, "feature");
  EXPECT_EQ(events->privacy[0].version, "1.0");
  EXPECT_EQ(events->privacy[1].uid, 0);
  EXPECT_EQ(logData->errors().size(), 1u);
  // Event 12's debug dictionary holds the sanitised failures, and no event anything of the token.
  EXPECT_NE(platform::describe(events->events.back().debug->objectForKey("errors")).find("-25308"), std::string::npos);
  for (const auto& e : events->events) EXPECT_EQ(e.debug->description().find("SECRET"), std::string::npos);

  events->events.clear();
  logger.logFetchEventWithItems({std::make_shared<FXDeviceItem>("D", 2, 1)}, {}, FXQueryTypeDevice, logData);
  EXPECT_EQ(events->records(), (std::vector<Record>{{2, 1, 0, 2, 1}, {14, 1, 0, 2, 1}}));
}

// With a null event logger the fetch and privacy calls have to return without dereferencing it;
// reaching the marker lines is the check. Markers go through the separate shared marker logger and
// work regardless.
TEST(AccessLibraryLoggerWithoutEventLogger, ForwardsNothingAndStillMarks) {
  mrktest::RecordingEngine markers;
  markers.install();
  FXAccessLibraryLogger logger(nullptr);
  auto logData = std::make_shared<FXAccessLibraryLogData>(std::nullopt);
  logger.logFetchEventWithItems({}, {error("x", 1)}, FXQueryTypeAccount, logData);
  logger.logPrivacyAccessLibraryEvent(6, 4, 7, "c");
  logger.mrkLogStartWithEvent(FXMarkerEvent::remove, std::nullopt, logData, 64, 1, false, false);
  EXPECT_TRUE(markers.isMarkerActive(kFXRemoveMarkerID, logData->instanceKey()));
  logger.mrkLogEndWithEvent(FXMarkerEvent::remove, logData, true);
  EXPECT_FALSE(markers.isMarkerActive(kFXRemoveMarkerID, logData->instanceKey()));
  // The shared marker logger outlives the test while markers is a local, so it is taken out before
  // markers goes out of scope.
  halvern::perflogger::mrkInstallSharedLogger(nullptr);
}

TEST_F(AccessLibraryLoggerTest, MarkerAnnotationsInOrder) {
  mrktest::RecordingEngine markers;
  markers.install();
  // Two kinds of one app: a "multi_credential_source_2" source value and the app's family.
  FXAccountRequestQuery query(64, 1 | 4, std::string("7"));
  logger.mrkLogStartWithEvent(FXMarkerEvent::fetch, logData, query, true, false);
  const int32_t key = logData->instanceKey();

  std::vector<std::pair<std::string, std::string>> annotations;
  bool started = false;
  for (const auto& e : markers.recorder->events()) {
    if (e.markerId != kFXFetchMarkerID || e.instanceKey != key) continue;
    if (e.kind == MRKRecordingListener::Kind::Start) started = true;
    if (e.kind != MRKRecordingListener::Kind::Annotate) continue;
    ASSERT_EQ(e.annotations.size(), 1u);
    annotations.emplace_back(e.name, halvern::perflogger::mrkAnnotationValueText(e.annotations[0].value));
  }
  EXPECT_TRUE(started);
  // A vector of pairs makes the order part of the check. The true and false of the start call
  // appear as is_async 1 and is_legacy 0. App id and waterfall id are read at run time because
  // they are not fixed texts.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"is_async", "1"},
      {"item_type", "account_item"},
      {"credential_source", "multi_credential_source_2"},
      {"platform", "iOS"},
      {"app_id", foundation::KVAppIDFromInfoPlist()},
      {"account_type", "Lumora"},
      {"waterfall_id", logData->waterfallID()},
      {"log_location", "here"},
      {"is_legacy", "0"},
  };
  EXPECT_EQ(annotations, expected);

  // Apps of two families, and a device request.
  auto second = std::make_shared<FXAccessLibraryLogData>(std::nullopt);
  // This overload takes raw flags. Apps 64 | 2 are Lumora and Corvane, two account types, so the
  // value is a count; credential flag 1 alone is a single kind, so its own text is used.
  logger.mrkLogStartWithEvent(FXMarkerEvent::save, std::string("7"), second, 64 | 2, 1, false, true);
  EXPECT_EQ(markers.recorder->annotation(kFXSaveMarkerID, second->instanceKey(), "account_type").stringValue(),
            "multi_account_type_2");
  EXPECT_EQ(markers.recorder->annotation(kFXSaveMarkerID, second->instanceKey(), "credential_source").stringValue(),
            "active_account");
  auto third = std::make_shared<FXAccessLibraryLogData>(std::nullopt);
  // The source of a device request goes under device_item_source, and type flag 1 reads device_id.
  logger.mrkLogStartWithEvent(FXMarkerEvent::remove, third, FXDeviceRequestQuery(64, 1), false, false);
  EXPECT_EQ(markers.recorder->annotation(kFXRemoveMarkerID, third->instanceKey(), "device_item_source").stringValue(),
            "device_id");
  EXPECT_EQ(markers.recorder->annotation(kFXRemoveMarkerID, third->instanceKey(), "item_type").stringValue(),
            "device_item");

  // The remove marker of third is left running, so two End events are expected: action 3 for the
  // fetch ended with false, 2 for the save ended with true.
  logger.mrkLogEndWithEvent(FXMarkerEvent::fetch, logData, false);
  logger.mrkLogEndWithEvent(FXMarkerEvent::save, second, true);
  std::vector<std::pair<int32_t, int16_t>> ends;
  for (const auto& e : markers.recorder->events()) {
    if (e.kind == MRKRecordingListener::Kind::End) ends.emplace_back(e.markerId, e.actionId);
  }
  EXPECT_EQ(ends, (std::vector<std::pair<int32_t, int16_t>>{{kFXFetchMarkerID, 3}, {kFXSaveMarkerID, 2}}));
  halvern::perflogger::mrkInstallSharedLogger(nullptr);
}

}  // namespace
