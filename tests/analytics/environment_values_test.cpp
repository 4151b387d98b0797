// Environment values: the version text, the radio technology names, the telephony broadcast and
// the switches over the tests' registry.
#include "analytics/environment_values.h"

#include <gtest/gtest.h>

#include "platform/app/radio_access_technology.h"

namespace {

// The build goes in parentheses only when both parts have text. With one part, that part stands
// alone; with neither, the result is null rather than an empty string. Null and empty inputs are
// treated alike.
TEST(EnvironmentValues, VersionAndBuild) {
  auto text = [](const char* version, const char* build) {
    auto joined = KVAppVersionAndBuildOf(version ? platform::str(version) : nullptr,
                                         build ? platform::str(build) : nullptr);
    // Turns a null result into a visible marker, so it can't be mistaken for an empty string.
    return joined ? joined->utf8() : std::string("<nil>");
  };
  EXPECT_EQ(text("1.2", ""), "1.2");
  EXPECT_EQ(text("", "345"), "345");
  EXPECT_EQ(text("", ""), "<nil>");
  EXPECT_EQ(text(nullptr, nullptr), "<nil>");
  EXPECT_EQ(text("1.2", "345"), "1.2 (345)");
  EXPECT_EQ(text(nullptr, "345"), "345");
}

TEST(EnvironmentValues, RadioAccessTechnologyNames) {
  namespace t = platform::telephony;
  EXPECT_EQ(QMRadioAccessTechnologyName(t::kRadioAccessTechnologyLTE), "LTE");
  EXPECT_EQ(QMRadioAccessTechnologyName(t::kRadioAccessTechnologyCDMA1x), "CDMA - 1xRTT");
  EXPECT_EQ(QMRadioAccessTechnologyName(t::kRadioAccessTechnologyCDMAEVDORevB), "CDMA - EvDo rev. B");
  EXPECT_EQ(QMRadioAccessTechnologyName(t::kRadioAccessTechnologyNRNSA), "NRNSA");
  EXPECT_EQ(QMRadioAccessTechnologyName("RadioAccessTechnologyLTE"), "LTE");  // compared by value
  // An unlisted name and a null pointer both fall back to "UNKNOWN", so callers get a printable
  // name either way.
  EXPECT_EQ(QMRadioAccessTechnologyName("RadioAccessTechnology6G"), "UNKNOWN");
  EXPECT_EQ(QMRadioAccessTechnologyName(nullptr), "UNKNOWN");
}

TEST(EnvironmentValues, TelephonyObserversHearTheCapturedInformation) {
  std::vector<std::string> heard;
  // The information is bound when the closure is made, so notify takes no arguments. The null
  // entry between the two observers must be skipped without disturbing their order. The observers
  // hold heard by reference, so it has to outlive the call.
  auto notify = KVTelephonyObserversNotify(
      {[&](const platform::Id& info) { heard.push_back("a:" + platform::describe(info)); }, nullptr,
       [&](const platform::Id& info) { heard.push_back("b:" + platform::describe(info)); }},
      platform::str("LTE"));
  notify();
  EXPECT_EQ(heard, (std::vector<std::string>{"a:LTE", "b:LTE"}));
}

// With nothing plugged in, the first two switches read as false. The third is compared with the
// direct function instead of a fixed value.
TEST(EnvironmentValues, SwitchesOfEmptySocketsAreOffAndTheTestSocketAnswers) {
  EXPECT_FALSE(KVAnalyticsAdvertisingIdentifierAllowed());
  EXPECT_FALSE(KVAnalyticsSQLiteVFSWrapperEnabled());
  EXPECT_EQ(KVAnalyticsRunningTestsFromRegistry(), KVAnalyticsIsRunningTests());
}

}  // namespace
