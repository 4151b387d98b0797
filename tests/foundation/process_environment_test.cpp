// Process environment and application information. The derivations are tested directly; the
// once-computed values are tested in a fresh child process each (death-test machinery in
// "threadsafe" style re-runs the test binary), since the first read in a process fixes them.
#include "foundation/process_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/fresh_process_test.h"

namespace {

using namespace foundation;
using platform::arr;
using platform::dict;
using platform::num;
using platform::str;

// The kind combines two independent inputs. The ".appex" suffix gives the extension flag and the
// bool gives the test-tool flag, so a plain ".app" path with false yields 0.
TEST(ProcessEnvironment, ProcessKindAndAppClipFromTheBundlePath) {
  EXPECT_EQ(detail::processKindFlags("/x/Lumora.app/PlugIns/Pushmend.appex", false), kKVProcessKindAppExtension);
  EXPECT_EQ(detail::processKindFlags("/x/Lumora.app", false), 0u);
  EXPECT_EQ(detail::processKindFlags("/x/Lumora.app", true), kKVProcessKindTestTool);
  EXPECT_EQ(detail::processKindFlags("/x/Pushmend.appex/", false), 0u);  // the path must end in ".appex"

  EXPECT_TRUE(detail::isAppClipBundlePath("/x/Lumora.app/AppClips/Clip.app"));
  // "AppClips" has to match as a whole path component. "AppClipsExtra" merely starts with it and
  // is refused.
  EXPECT_FALSE(detail::isAppClipBundlePath("/x/Lumora.app/AppClipsExtra/Clip.app"));
  EXPECT_FALSE(detail::isAppClipBundlePath("/x/Lumora.app"));
}

// Each row hands its own dictionary to the derivation, so the real environment of the test process
// is neither read nor changed. A false value does not end the search: with IS_TESTING "false" and
// IS_BRISAL_TESTING "YES" the flag is still true. "1", "YES" and "true" count as true, while "NO",
// "0", "false" and the empty text do not, and names match with exact case.
TEST(ProcessEnvironment, TestingFlagTakesTheFirstTrueVariable) {
  struct Case {
    const char* name;
    platform::Ref<platform::Dictionary> environment;
    bool testing;
  };
  const Case cases[] = {
      {"none", dict({{"HOME", "/root"}}), false},
      {"IS_TESTING", dict({{"IS_TESTING", "1"}}), true},
      {"false then true", dict({{"IS_TESTING", "false"}, {"IS_BRISAL_TESTING", "YES"}}), true},
      {"quennet", dict({{"IS_QUENNET_TESTING", "true"}}), true},
      {"all false", dict({{"IS_TESTING", "NO"}, {"IS_QUENNET_TESTING", "0"}, {"IS_BRISAL_TESTING", ""}}), false},
      {"other case", dict({{"is_testing", "1"}}), false},
  };
  // The row's name is streamed out because a failure in the loop reports the same source line for
  // every row.
  for (const auto& c : cases) EXPECT_EQ(detail::testingFlag(*c.environment), c.testing) << c.name;
  // Only the ASCII letters change: the digit, the underscore and the two UTF-8 bytes of "é" pass
  // through untouched.
  EXPECT_EQ(detail::upperCased("feed_v2é"), "FEED_V2é");
}

TEST(ProcessEnvironment, InfoPlistValues) {
  auto none = dict({});
  // The first argument is the registry's value, which wins over the plist if it is text. With
  // neither source the result is an empty string, whereas appVersion and buildNumber below return
  // null, so callers of those two must check the pointer.
  EXPECT_EQ(detail::appID(nullptr, *none), "");
  EXPECT_EQ(detail::appID(nullptr, *dict({{"HalvernAppID", "1234"}})), "1234");
  EXPECT_EQ(detail::appID(str("5678"), *dict({{"HalvernAppID", "1234"}})), "5678");
  EXPECT_EQ(detail::appID(num(5678), *dict({{"HalvernAppID", "1234"}})), "1234");  // the registry gave no text

  EXPECT_EQ(detail::appVersion(*none), nullptr);
  EXPECT_EQ(detail::appVersion(*dict({{"CFBundleShortVersionString", "3.1"}}))->utf8(), "3.1");
  // An empty KVAppVersion counts as absent, so the lookup goes on to CFBundleShortVersionString
  // instead of returning "".
  EXPECT_EQ(detail::appVersion(*dict({{"KVAppVersion", ""}, {"CFBundleShortVersionString", "3.1"}}))->utf8(), "3.1");
  EXPECT_EQ(detail::appVersion(*dict({{"KVAppVersion", "300.0.1"}, {"CFBundleShortVersionString", "3.1"}}))->utf8(),
            "300.0.1");

  EXPECT_EQ(detail::buildNumber(*none), nullptr);
  EXPECT_EQ(detail::buildNumber(*dict({{"KVBuildNumber", "42"}}))->utf8(), "42");
  // A plist may hold the build number as a number. It is turned into text here, unlike in
  // textOrEmpty below, where the number 7 gives "".
  EXPECT_EQ(detail::buildNumber(*dict({{"KVBuildNumber", 42}}))->utf8(), "42");

  EXPECT_EQ(detail::textOrDev(*none, "KVBuildBranchName"), "dev");
  // Missing and empty values take the same path to "dev", so a key left blank in the plist does
  // not show up as an empty branch name.
  EXPECT_EQ(detail::textOrDev(*dict({{"KVBuildBranchName", ""}}), "KVBuildBranchName"), "dev");
  EXPECT_EQ(detail::textOrDev(*dict({{"KVBuildBranchName", "release"}}), "KVBuildBranchName"), "release");
  EXPECT_EQ(detail::textOrEmpty(*dict({{"HalvernLoggingAppID", 7}}), "HalvernLoggingAppID"), "");
}

TEST(ProcessEnvironment, SmallHelpers) {
  auto a = str("a");
  // Two nulls compare equal, but a null and a string do not, whichever side the null is on.
  EXPECT_TRUE(KVStringsEqual(nullptr, nullptr));
  EXPECT_TRUE(KVStringsEqual(a, a));
  EXPECT_TRUE(KVStringsEqual(a, str("a")));
  EXPECT_FALSE(KVStringsEqual(a, nullptr));
  EXPECT_FALSE(KVStringsEqual(nullptr, a));
  EXPECT_FALSE(KVStringsEqual(a, str("b")));

  // The lookup expects ascending order. The absent keys cover both kinds of miss: "fig" would fall
  // between "apple" and "kiwi", and "zucchini" lies past the last element.
  auto sorted = arr({"apple", "kiwi", "pear", "plum"});
  EXPECT_EQ(indexOfObjectOrNotFound(str("pear"), sorted), 2u);
  EXPECT_EQ(indexOfObjectOrNotFound(str("apple"), sorted), 0u);
  EXPECT_EQ(indexOfObjectOrNotFound(str("fig"), sorted), platform::Array::kNotFound);
  EXPECT_EQ(indexOfObjectOrNotFound(str("zucchini"), sorted), platform::Array::kNotFound);
  EXPECT_EQ(indexOfObjectOrNotFound(nullptr, sorted), platform::Array::kNotFound);
  EXPECT_EQ(indexOfObjectOrNotFound(str("pear"), nullptr), platform::Array::kNotFound);
  EXPECT_EQ(indexOfObjectOrNotFound(num(3), sorted), platform::Array::kNotFound);  // cannot be compared
  // Integers and doubles are ordered by value in one array: 1, 2.5, 3, 10 puts 3 at index 2.
  EXPECT_EQ(indexOfObjectOrNotFound(num(3), arr({1, 2.5, 3, 10})), 2u);

  EXPECT_EQ(userDefaultsWithSuiteName(nullptr), nullptr);
  EXPECT_TRUE(dynamicCastToProtocol<platform::String>(a));
  EXPECT_FALSE(dynamicCastToProtocol<platform::Number>(a));
}

// ---------------------------------------------------------------------------------------------
// Once-computed values, each in a fresh process.

using ProcessEnvironmentOnceTest = FreshProcessTest;

TEST_F(ProcessEnvironmentOnceTest, TestOverridesComeFromTheEnvironmentUnderTestsOnly) {
  // The body runs in a child process, so these variables never reach the parent. A failed EXPECT
  // in the child would not reach it either, which is why the checks are folded into one condition
  // given to finish. The lower-case keys find upper-case variables: "feed" reads
  // KV_E2E_FEATURE_FEED and "locale_override" reads LOCALE_OVERRIDE.
  EXPECT_EXIT(
      {
        ::setenv("IS_TESTING", "false", 1);
        ::setenv("IS_BRISAL_TESTING", "YES", 1);
        ::unsetenv("IS_QUENNET_TESTING");
        ::setenv("KV_E2E_FEATURE_FEED", "on", 1);
        ::setenv("LOCALE_OVERRIDE", "fr", 1);
        auto feature = KVE2EFeatureOverride("feed");
        auto locale = KVTestEnvironmentValueForKey("locale_override");
        ::unsetenv("IS_BRISAL_TESTING");  // read once: the flag stays
        finish(KVIsRunningTests() && feature && feature->utf8() == "on" && locale && locale->utf8() == "fr" &&
                   !KVE2EFeatureOverride("missing"),
               "overrides under tests");
      },
      ::testing::ExitedWithCode(0), "");
  // The override variables are set exactly as before, so only the absent testing flag can explain
  // the null results. All three flag variables are removed because the child inherits whatever the
  // test run was started with.
  EXPECT_EXIT(
      {
        for (const char* name : {"IS_TESTING", "IS_QUENNET_TESTING", "IS_BRISAL_TESTING"}) ::unsetenv(name);
        ::setenv("KV_E2E_FEATURE_FEED", "on", 1);
        ::setenv("LOCALE_OVERRIDE", "fr", 1);
        finish(!KVIsRunningTests() && !KVE2EFeatureOverride("feed") && !KVTestEnvironmentValueForKey("locale_override"),
               "no overrides outside tests");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessEnvironmentOnceTest, ApplicationInformationOfAnExtension) {
  // The first reads must come before the second useMainBundle call, since they fix the cached
  // values. The empty KVAppVersion falls back to "3.1", the number 42 becomes "42", and the absent
  // branch and revision become "dev".
  EXPECT_EXIT(
      {
        useMainBundle("Pushmend.appex", dict({{"CFBundleIdentifier", "com.dravik.lumora.Pushmend"},
                                              {"CFBundleVersion", "4711"},
                                              {"CFBundleShortVersionString", "3.1"},
                                              {"KVAppVersion", ""},
                                              {"KVBuildNumber", 42},
                                              {"HalvernAppID", "1234"},
                                              {"HalvernLoggingAppID", "99"}}));
        bool ok = KVIsRunningInAppExtension() && !KVIsRunningInAppClip() && KVAppVersionString()->utf8() == "3.1" &&
                  KVAppBuildNumber()->utf8() == "42" && KVLoggingAppIDFromInfoPlist() == "99" &&
                  KVBuildBranchName() == "dev" && KVBuildRevision() == "dev" &&
                  QMMainBundleVersion()->utf8() == "4711" &&
                  KVAppIDFromInfoPlist() == "registry-app-id";  // this test program's registry gives one
        // Cached values ignore a later main bundle; the bundle version is read at each call.
        useMainBundle("Lumora.app", dict({{"CFBundleVersion", "4712"}, {"KVAppVersion", "9"}}));
        ok = ok && KVIsRunningInAppExtension() && KVAppVersionString()->utf8() == "3.1" &&
             QMMainBundleVersion()->utf8() == "4712";
        finish(ok, "extension information");
      },
      ::testing::ExitedWithCode(0), "");
  // This case needs a child of its own, because the one above has already fixed its answers as
  // those of an extension. Without version keys both the version and the build number are null.
  EXPECT_EXIT(
      {
        useMainBundle("Lumora.app", dict({{"CFBundleIdentifier", "com.dravik.lumora"}}));
        finish(!KVIsRunningInAppExtension() && !KVAppVersionString() && !KVAppBuildNumber(), "containing app");
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
