// Analytics identities: text forms and parsing, the app identity cache, device-id getters, the
// logged-in user, request identities and the per-event masking, federation and beacon rules.
#include "analytics/identities.h"

#include <gtest/gtest.h>

#include "analytics/analytics_test_plugins.h"
#include "platform/app/temp_root.h"

namespace {

using platform::Ref;
using Identity = KVAnalyticsUserIdentity;
using std::nullopt;

std::string text(const Ref<platform::Dictionary>& fields, std::string_view key) {
  auto value = platform::cast<platform::String>(fields->objectForKey(key));
  return value ? value->utf8() : "<none>";
}

// For tests that use user defaults or the plugin doubles. The doubles record counters, annotations
// and requests for the whole process, so without the reset one test would see the records of
// another.
class IdentitiesTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    analytics_test::reset();
  }
  // Each call names the same suite, so objects built from separate calls work on the same stored
  // values.
  Ref<platform::UserDefaults> defaults() { return platform::UserDefaults::suite("identities.test"); }
};

// --- text forms ------------------------------------------------------------------------------

TEST(IdentityText, CaretsAreRemovedSoEveryFormKeepsItsParts) {
  // The parts are user id, account id, actor id, app uid and claim. A nil part and a part made
  // only of "^" both come out empty, so the text form cannot tell them apart.
  EXPECT_EQ(KVAnalyticsSerializeUserIdentity({"1^2", "a^", nullopt, "^", "c^l^aim"}), "12^a^^^claim");
  EXPECT_EQ(KVAnalyticsSerializeUserIdentity({"0", nullopt, nullopt, nullopt, nullopt}), "0^^^^");
  // The round trip keeps the five parts in place but not the caret: "u^1" comes back as "u1".
  EXPECT_EQ(KVAnalyticsParseUserIdentity(KVAnalyticsSerializeUserIdentity({"u^1", "2", "3", "4", "5"})),
            (Identity{"u1", "2", "3", "4", "5"}));
  EXPECT_EQ(KVAnalyticsSerializeDeviceIdentity("d^1", "", "21A5"), "d1^^21A5");
  // A non-text field of the app dictionary is an empty part.
  EXPECT_EQ(KVAnalyticsSerializeAppIdentity(*platform::dict({{"app_id", 5}, {"app_ver", "1^0"}, {"bundle_id", "b"}})),
            "^10^^b^");
}

TEST(IdentityText, TheObjectFormComparesItsFiveFields) {
  KVAnalyticsUserIdentityObject a({"1", nullopt, "3", nullopt, "c"});
  KVAnalyticsUserIdentityObject b({"1", nullopt, "3", nullopt, "c"});
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.hash(), b.hash());
  b.updateFrom({"1", "", "3", nullopt, "c"});  // nil and empty differ
  EXPECT_FALSE(a.isEqual(b));
  EXPECT_EQ(b.asStruct().accountID, "");
  // Another class is never equal, even when its text matches the serialized fields.
  EXPECT_FALSE(a.isEqual(*platform::str("1^^3^^c")));
}

TEST(IdentityText, AppIdentityParsing) {
  struct Case {
    const char* identity;
    const char* appVersion;
    const char* buildNum;  // "<none>" when absent
    const char* consent;
  };
  // The build number comes from the parentheses in the version, while app_ver keeps the whole
  // text. "1.2 (34)" splits at "(" into "1.2 " and "34)", and dropping the closing parenthesis
  // leaves "34". Consent is an optional fifth part, so four parts are enough.
  const Case cases[] = {
      {"1^1.2 (34)^s^b^2", "1.2 (34)", "34", "2"},
      {"1^1.2^s^b^", "1.2", "<none>", "<none>"},         // no build, empty consent
      {"1^1.2 (34^s^b", "1.2 (34", "<none>", "<none>"},  // no closing parenthesis
      {"1^1.2 ()^s^b", "1.2 ()", "<none>", "<none>"},    // "(" + ")" leaves a one-character piece
      {"1^1 (2) (3)^s^b", "1 (2) (3)", "<none>", "<none>"},  // three pieces
      {"1^ (7)^s^b", " (7)", "7", "<none>"},
  };
  for (const Case& c : cases) {
    auto fields = KVAnalyticsParseAppIdentity(c.identity);
    EXPECT_EQ(text(fields, "app_id"), "1") << c.identity;
    EXPECT_EQ(text(fields, "app_ver"), c.appVersion) << c.identity;
    EXPECT_EQ(text(fields, "session_id"), "s") << c.identity;
    EXPECT_EQ(text(fields, "bundle_id"), "b") << c.identity;
    EXPECT_EQ(text(fields, "build_num"), c.buildNum) << c.identity;
    EXPECT_EQ(text(fields, "consent_state"), c.consent) << c.identity;
  }
  // Fewer than four parts gives an empty dictionary, not a partly filled one.
  EXPECT_EQ(KVAnalyticsParseAppIdentity("1^2^3")->count(), 0u);
  EXPECT_EQ(KVAnalyticsParseAppIdentity("")->count(), 0u);
}

TEST(IdentityText, DeviceAndUserParsing) {
  auto device = KVAnalyticsParseDeviceIdentity("d^f^21A5");
  EXPECT_EQ(text(device, "device_id"), "d");
  EXPECT_EQ(text(device, "family_device_id"), "f");
  EXPECT_EQ(text(device, "os_build_number"), "21A5");
  // Unlike the app and user forms, a device identity with too few parts keeps the fields it has.
  EXPECT_EQ(KVAnalyticsParseDeviceIdentity("d")->count(), 1u);

  // Empty parts of a well-formed identity parse to "", while a text that is rejected as a whole
  // leaves the fields nil.
  EXPECT_EQ(KVAnalyticsParseUserIdentity("0^^^^"), (Identity{"0", "", "", "", ""}));
  EXPECT_EQ(KVAnalyticsParseUserIdentity("1^2^3^4"), Identity{});  // four parts: all nil
  EXPECT_EQ(KVAnalyticsParseUserIdentity(""), Identity{});

  EXPECT_TRUE(KVAnalyticsIsIdentityMissing(""));
  EXPECT_TRUE(KVAnalyticsIsIdentityMissing("^^^^"));
  // "0" is the logged-out user, which is a known identity and not a missing one.
  EXPECT_FALSE(KVAnalyticsIsIdentityMissing("0^^^^"));
}

// --- logged-in user --------------------------------------------------------------------------

TEST(LoggedInUser, Normalisation) {
  struct Case {
    Identity given;
    std::optional<std::string> userID;
  };
  // An id is real when it is neither nil nor "0". Two different real account and actor ids leave
  // the user id nil, even if one was given: {"3","5","7"} loses its "3". A single real id, or two
  // equal ones, fills in a user id that is not real.
  const Case cases[] = {
      {{nullopt, nullopt, nullopt, nullopt, "claim"}, "0"},  // all nil
      {{nullopt, "5", "7", nullopt, nullopt}, nullopt},      // two real, different ids
      {{"3", "5", "7", nullopt, nullopt}, nullopt},
      {{nullopt, "5", nullopt, nullopt, nullopt}, "5"},      // one real id
      {{nullopt, nullopt, "7", nullopt, nullopt}, "7"},
      {{"0", "5", "5", nullopt, nullopt}, "5"},              // two equal ids replace "0"
      {{"3", "5", nullopt, nullopt, nullopt}, "3"},          // a real user id stays
      {{"3", nullopt, nullopt, "9", nullopt}, nullopt},      // an app uid clears the user id
      {{nullopt, "0", "0", nullopt, nullopt}, "0"},          // none real
      {{"4", "0", nullopt, nullopt, nullopt}, "4"},
  };
  for (const Case& c : cases) {
    const Identity normalised = KVAnalyticsNormalizedUserIdentity(c.given);
    EXPECT_EQ(normalised.userID, c.userID) << KVAnalyticsSerializeUserIdentity(c.given);
    // Only the user id may be rewritten; the other fields have to pass through as given.
    EXPECT_EQ(normalised.accountID, c.given.accountID);
    EXPECT_EQ(normalised.analyticsClaim, c.given.analyticsClaim);
  }
}

TEST_F(IdentitiesTest, TheLoggedInUserIsStoredNormalisedAndComesBack) {
  {
    // The block ends this object's life before the stored values are examined.
    KVAnalyticsLoggedInUser user(defaults());
    EXPECT_EQ(user.serializedIdentity(), "0^^^^");  // nothing stored: logged out
    // Account "5^" and actor "7" are two different real ids, so the user id stays nil and the text
    // form begins with an empty part.
    user.setIdentity({nullopt, "5^", "7", nullopt, "cl^aim"});
    EXPECT_EQ(user.serializedIdentity(), "^5^7^^claim");
  }
  auto stored = defaults()->dictionaryForKey("KVAnalyticsCurrentLoggedInUserIdentityDict");
  ASSERT_TRUE(stored);
  EXPECT_EQ(text(stored, "account_id"), "5^");  // stored as given; the text form drops the "^"
  // A nil field is left out of the dictionary, not stored as an empty string.
  EXPECT_EQ(text(stored, "uid"), "<none>");
  // This older key is still read, as the next test shows, but it is no longer written.
  EXPECT_FALSE(defaults()->objectForKey("KVAnalyticsCurrentLoggedInUserIdentity"));
  // The claim has its own key and is also stored with its carets.
  EXPECT_EQ(defaults()->stringForKey("KVAnalyticsCurrentLoggedInUserAnalyticsClaimKey")->utf8(), "cl^aim");

  KVAnalyticsLoggedInUser next(defaults());  // another process over the same defaults
  EXPECT_EQ(next.serializedIdentity(), "^5^7^^claim");

  // Setting the record in force writes nothing.
  defaults()->removeObjectForKey("KVAnalyticsCurrentLoggedInUserAnalyticsClaimKey");
  // The claim was removed from the defaults without the object knowing. If setting the same
  // identity wrote anything, the key would be back.
  next.setIdentity(next.identity());
  EXPECT_FALSE(defaults()->objectForKey("KVAnalyticsCurrentLoggedInUserAnalyticsClaimKey"));
}

TEST_F(IdentitiesTest, OlderStoredFormsAreRead) {
  // The older key can hold a plain string, which is the user id alone; the claim then comes from
  // its own key.
  defaults()->setString("42", "KVAnalyticsCurrentLoggedInUserIdentity");
  defaults()->setString("c", "KVAnalyticsCurrentLoggedInUserAnalyticsClaimKey");
  EXPECT_EQ(KVAnalyticsLoggedInUser(defaults()).serializedIdentity(), "42^^^^c");

  // The same key can also hold a dictionary. The claim "c" set above is still stored, yet it is
  // not joined to this form.
  defaults()->setObject(platform::dict({{"uid", "7"}, {"app_uid", "8"}}), "KVAnalyticsCurrentLoggedInUserIdentity");
  EXPECT_EQ(KVAnalyticsLoggedInUser(defaults()).storedIdentity(), (Identity{"7", nullopt, nullopt, "8", nullopt}));
  // The app uid "8" clears the user id "7", although the stored identity still has both.
  EXPECT_EQ(KVAnalyticsLoggedInUser(defaults()).serializedIdentity(), "^^^8^");  // normalised on load
}

TEST(LoggedInUser, LoggedOutTest) {
  // An identity is logged out when none of its first four parts is a real id; a claim on its own
  // does not count as a login. With an app uid, "0^^^9^" is logged in.
  const std::pair<const char*, bool> cases[] = {
      {"0^^^^", true},  {"^^^^claim", true}, {"0^0^0^0^c", true}, {"1^2^3", true},  // too few parts
      {"5^^^^", false}, {"^5^^^", false},    {"^^7^^", false},    {"0^^^9^", false},
  };
  for (const auto& [identity, loggedOut] : cases) EXPECT_EQ(KVAnalyticsIsLoggedOut(identity), loggedOut) << identity;
}

// --- app and device identity ------------------------------------------------------------------

TEST(AppIdentityCache, SerialisesAgainOnlyWhenAValueChanged) {
  // The empty second argument appears in the text as "(unknown)".
  KVAnalyticsAppIdentityCache cache("1.2 (34)", "");
  EXPECT_EQ(cache.identity("s1", nullopt, "567"), "567^1.2 (34)^s1^(unknown)^");
  EXPECT_EQ(cache.identity("s1", nullopt, "567"), "567^1.2 (34)^s1^(unknown)^");
  EXPECT_EQ(cache.serializations(), 1);
  EXPECT_EQ(cache.identity("s2", "3", "567"), "567^1.2 (34)^s2^(unknown)^3");
  // Both the consent and the app id differ from the call before, and the caret in the app id is
  // dropped from the text.
  EXPECT_EQ(cache.identity("s2", nullopt, "5^67"), "567^1.2 (34)^s2^(unknown)^");
  // Four calls but three serializations: only the second call repeated the values of the one
  // before it.
  EXPECT_EQ(cache.serializations(), 3);
}

TEST_F(IdentitiesTest, TheProcessAppIdentityFollowsTheSessionAndConsentPlugins) {
  analytics_test::setSessionID("session-1");
  analytics_test::setConsentState(2);
  auto fields = KVAnalyticsParseAppIdentity(KVAnalyticsAppIdentity());
  EXPECT_EQ(text(fields, "session_id"), "session-1");
  EXPECT_EQ(text(fields, "consent_state"), "2");
  analytics_test::setSessionID("session-2");
  // The session is asked for again on each call, so a new one shows up without any reset.
  EXPECT_EQ(text(KVAnalyticsParseAppIdentity(KVAnalyticsAppIdentity()), "session_id"), "session-2");

  KVAnalyticsStartNewSession();
  // Starting a session asks the provider exactly once and leaves one annotation with the session
  // id in force.
  EXPECT_EQ(analytics_test::ensureSessionProviderCalls(), 1);
  EXPECT_EQ(analytics_test::annotations(), std::vector<std::string>{"session_id=session-2 mode=1"});
}

TEST_F(IdentitiesTest, DeviceIdGetter) {
  using analytics_test::DeviceIDMode;
  // The second argument is the prefix of the counter names, which is how the two getters in this
  // test are told apart.
  KVAnalyticsDeviceIDGetter getter(KVAnalyticsDeviceIDProviderRecords, "device_id");

  // The provider answers, but with nil. That is counted and not kept, so the next call asks again.
  analytics_test::setDeviceIDMode(DeviceIDMode::AnswerNil);
  EXPECT_EQ(getter.deviceID(5000), nullopt);
  EXPECT_EQ(analytics_test::counterNames(), std::vector<std::string>{"device_id.nil.read_socket.nil"});

  // No answer in time: counted, nothing kept; the provider's late answer changes nothing.
  analytics_test::clearCounters();
  analytics_test::setDeviceIDMode(DeviceIDMode::Never);
  // The provider stays silent, so the short limit of 1 runs out. The 5000 used elsewhere is not
  // reached, because the provider answers there.
  EXPECT_EQ(getter.deviceID(1), nullopt);
  EXPECT_EQ(analytics_test::counterNames(), std::vector<std::string>{"device_id.nil.read_task.time_out"});
  // If this answer were kept, the next call would return "late" and not "dev-1".
  analytics_test::answerLateDeviceID("late");

  analytics_test::clearCounters();
  analytics_test::setDeviceIDMode(DeviceIDMode::Answer, "dev-1");
  EXPECT_EQ(getter.deviceID(5000), "dev-1");
  analytics_test::setDeviceIDMode(DeviceIDMode::Answer, "dev-2");
  EXPECT_EQ(getter.deviceID(5000), "dev-1");  // kept once obtained: not asked again
  // Four calls made three requests: the nil answer, the timeout and "dev-1". The last call was
  // served from the kept value.
  EXPECT_EQ(analytics_test::deviceIDRequests(), 3);
  EXPECT_TRUE(analytics_test::counterNames().empty());

  KVAnalyticsDeviceIDGetter family(KVAnalyticsFamilyDeviceIDProviderRecords, "family_device_id");  // empty
  EXPECT_EQ(family.deviceID(5000), nullopt);
  // With no provider to ask, the failure is counted under read_plugin, apart from a nil answer
  // (read_socket) and a timeout (read_task).
  EXPECT_EQ(analytics_test::counterNames(), std::vector<std::string>{"family_device_id.nil.read_plugin.nil"});
}

// --- requests and per-event rules -------------------------------------------------------------

TEST_F(IdentitiesTest, RequestIdentity) {
  KVAnalyticsExperimentValues settings;
  // Only used to print the actual result when the comparison with the added claim fails.
  auto request = [&](const char* identity) {
    return platform::describe(KVAnalyticsRequestIdentity(std::string(identity), settings));
  };
  // An app uid stands alone in the request: the user id "3" is not sent beside it.
  EXPECT_TRUE(platform::isEqual(KVAnalyticsRequestIdentity(std::string("3^^^9^"), settings),
                                platform::dict({{"app_uid", "9"}})));
  EXPECT_TRUE(platform::isEqual(KVAnalyticsRequestIdentity(std::string("^5^7^^"), settings),
                                platform::dict({{"account_id", "5"}, {"actor_id", "7"}})));
  // With a user id present, the account id "5" is left out. The claim is sent as a one-element
  // array.
  EXPECT_TRUE(platform::isEqual(KVAnalyticsRequestIdentity(std::string("3^5^^^c"), settings),
                                platform::dict({{"uid", "3"}, {"claims", platform::arr({"c"})}})));
  // Text that does not parse is sent as the logged-out user "0", not as an empty identity.
  EXPECT_TRUE(platform::isEqual(KVAnalyticsRequestIdentity(std::string("bad"), settings),
                                platform::dict({{"uid", "0"}})));
  EXPECT_TRUE(analytics_test::counterNames().empty());

  settings.attachACSClaimToBatches = true;
  // The extra claim is appended after the identity's own "c", and asking for it is counted once.
  EXPECT_TRUE(platform::isEqual(KVAnalyticsRequestIdentity(std::string("^5^7^^c"), settings),
                                platform::dict({{"account_id", "5"}, {"actor_id", "7"},
                                                {"claims", platform::arr({"c", "acs-5"})}})))
      << request("^5^7^^c");
  EXPECT_EQ(analytics_test::counterNames(), std::vector<std::string>{"debug.acs_claim.requested"});
}

TEST_F(IdentitiesTest, MaskingAndFederation) {
  KVAnalyticsExperimentValues settings;
  // "both" is on the masking list and on the fully federated list, to show which of the two rules
  // wins.
  settings.deIdentifiedEvents = platform::set({"masked", "both"});
  settings.fullyFederatedAnalyticsEvents = platform::set({"both", "full"});
  settings.partiallyFederatedAnalyticsEvents = platform::set({"part"});

  KVStructuredLogEventMetadata metadata;
  metadata.serializedIdentities = {"1^1.0 (2)^session^b^3", "dev^fam^21A5", "5^6^7^^claim"};
  // Masking edits the metadata in place, so the case that must change nothing works on a copy.
  KVStructuredLogEventMetadata untouched = metadata;
  EXPECT_FALSE(KVAnalyticsMaskIdentities(settings, "both", untouched));  // federated: not masked
  EXPECT_EQ(untouched.serializedIdentities, metadata.serializedIdentities);
  EXPECT_TRUE(KVAnalyticsMaskIdentities(settings, "masked", metadata));
  // The session, device and family device ids are emptied and the four user ids become "0", while
  // the app version, bundle, consent, OS build and claim survive.
  EXPECT_EQ(metadata.serializedIdentities,
            (KVAnalyticsSerializedIdentities{"1^1.0 (2)^^b^3", "^^21A5", "0^0^0^0^claim"}));  // parsed parts are non-nil
  EXPECT_EQ(analytics_test::counterNames(), std::vector<std::string>{"event.deidentified"});

  analytics_test::clearCounters();
  // Only the fully federated event returns true. The partially federated ones are captured too,
  // but return false, so the result does not tell whether an event was captured.
  EXPECT_TRUE(KVAnalyticsCaptureEventForFederatedOnDeviceStorage(settings, "full", nullptr, metadata));
  EXPECT_FALSE(KVAnalyticsCaptureEventForFederatedOnDeviceStorage(settings, "part", nullptr, metadata));
  // "1852" is on none of the lists set above, yet it is captured and counted as partially
  // federated.
  EXPECT_FALSE(KVAnalyticsCaptureEventForFederatedOnDeviceStorage(settings, "1852", nullptr, metadata));
  EXPECT_FALSE(KVAnalyticsCaptureEventForFederatedOnDeviceStorage(settings, "other", nullptr, metadata));
  EXPECT_EQ(analytics_test::federatedEvents(), (std::vector<std::string>{"full", "part", "1852"}));
  // Each of the three captured events adds three counters, in the order required, queued, kind.
  // "other" adds only the last one.
  EXPECT_EQ(analytics_test::counterNames(),
            (std::vector<std::string>{"event.federated.required", "event.federated.queued",
                                      "event.filters.fully_federated_event", "event.federated.required",
                                      "event.federated.queued", "event.filters.partially_federated_event",
                                      "event.federated.required", "event.federated.queued",
                                      "event.filters.partially_federated_event", "event.filters.not_federated"}));

  analytics_test::clearCounters();
  // Default settings have no federated events, which is counted separately before the event is
  // passed over.
  EXPECT_FALSE(KVAnalyticsCaptureEventForFederatedOnDeviceStorage(KVAnalyticsExperimentValues{}, "x", nullptr, metadata));
  EXPECT_EQ(analytics_test::counterNames(),
            (std::vector<std::string>{"event.federated.empty_list", "event.filters.not_federated"}));
}

TEST(DataQualityBeacon, DueEveryNthCaptureForLoggedInUsers) {
  KVAnalyticsDataQualityBeacon beacon;
  std::vector<int> due;
  for (int i = 1; i <= 7; ++i) {
    // With an interval of 3 the first capture is due, and then each third one after it: 1, 4, 7.
    if (beacon.recordCapture(3, "5^^^^", true)) due.push_back(i);
  }
  EXPECT_EQ(due, (std::vector<int>{1, 4, 7}));

  // A logged-out user at the due capture: skipped and counted; the next logged-in capture catches up.
  KVAnalyticsDataQualityBeacon skipping;
  // The first capture is due, but the user is logged out. The total stays at 0 and only the skip
  // counter moves.
  EXPECT_FALSE(skipping.recordCapture(3, "0^^^^", true));
  EXPECT_EQ(skipping.totalNumberOfEventsLoggedInAppSession(), 0);
  EXPECT_EQ(skipping.numberOfTimesDQLoggingSkippedForLoggedOutUser(), 1);
  EXPECT_TRUE(skipping.recordCapture(3, "5^^^^", true));
  // The total goes from 0 straight to 2: the skipped capture is added together with this one, and
  // the skip counter returns to 0.
  EXPECT_EQ(skipping.totalNumberOfEventsLoggedInAppSession(), 2);
  EXPECT_EQ(skipping.numberOfTimesDQLoggingSkippedForLoggedOutUser(), 0);

  // The shared defaults' interval is 0 without beacons: never due, nothing counted.
  KVAnalyticsExperimentValues noBeacon;
  noBeacon.shouldSendBeacon = false;
  KVAnalyticsDataQualityBeacon off;
  // An interval of 0 turns the beacon off before any counting, so the total stays at 0 even for a
  // logged-in user.
  EXPECT_FALSE(off.recordCapture(KVAnalyticsEnvironmentBeaconInterval(noBeacon), "5^^^^", true));
  EXPECT_EQ(off.totalNumberOfEventsLoggedInAppSession(), 0);
  // Due but the experiment is off: no events.
  EXPECT_FALSE(KVAnalyticsDataQualityBeacon().recordCapture(1 + 0, "5^^^^", false));
  // The value needs more than 32 bits, so the check also fails if the payload narrows it on the
  // way.
  EXPECT_EQ(platform::cast<platform::Number>(KVAnalyticsDataQualityPayload()->objectForKey("test_int"))->longLongValue(),
            0x4000000012D688LL);
}

}  // namespace
