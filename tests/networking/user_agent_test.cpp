// User agents from a phone's facts and an extension inside an app bundle, the "Mobile" rewrite,
// bracketed components, base hosts and the sandbox subdomain.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "foundation/device_info.h"
#include "networking/qm_user_agent.h"
#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/app/container_folders.h"
#include "platform/app/device.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/queue.h"
#include "platform/files/file_system.h"
#include "platform/process/process_info.h"
#include "registry/xplugins.h"

namespace {

/// An app bundle with `appInfo` holding an extension that is the main bundle; the device answers
/// as an iPhone on 17.0.0 (21A329) with a 390 by 844 screen of scale 2, locale en_US.
class UserAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the running test, and removing it first clears whatever an aborted
    // earlier run left behind.
    root = platform::fs::temporaryDirectory() + "user-agent-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    (void)platform::fs::removeItem(root);
    platform::Container::setRootPath(root + "/container");
    platform::UserDefaults::resetForTesting();
    platform::Device::setHardwareProductName("iPhone14,2");
    platform::Device::setModel("iPhone");
    platform::Device::setOperatingSystemBuild("21A329");
    platform::ProcessInfo::setOperatingSystemVersion({17, 0, 0});
    platform::Screen::setMainScreen(platform::Screen::Metrics{390, 844, 2});
    platform::Locale::setCurrentLocaleIdentifier("en_US");
  }
  void TearDown() override {
    // The device, version, screen, locale and main bundle overrides are static. Left in place,
    // they would make later tests in this process see this fixture's iPhone.
    platform::Device::setHardwareProductName(std::nullopt);
    platform::Device::setModel(std::nullopt);
    platform::Device::setOperatingSystemBuild(std::nullopt);
    platform::ProcessInfo::setOperatingSystemVersion(platform::ProcessInfo::kDefaultOperatingSystemVersion);
    platform::Screen::setMainScreen(std::nullopt);
    platform::Locale::setCurrentLocaleIdentifier(std::nullopt);
    platform::Bundle::setMainBundlePath("");
    platform::UserDefaults::resetForTesting();
    (void)platform::fs::removeItem(root);
  }

  // Writes the two Info.plist files and then switches the main bundle. The entries are raw plist
  // XML and are inserted without escaping, so callers pass complete key and value elements.
  void makeApp(const std::string& appEntries, const std::string& extensionEntries = "") {
    const std::string app = root + "/Lumora.app";
    const std::string extension = app + "/PlugIns/Pushmend.appex";
    ASSERT_TRUE(platform::fs::createDirectory(extension, true));
    auto plist = [](const std::string& entries) {
      return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
    };
    ASSERT_TRUE(platform::fs::writeFile(app + "/Info.plist", plist(appEntries)));
    ASSERT_TRUE(platform::fs::writeFile(extension + "/Info.plist", plist(extensionEntries)));
    // Comes last, so both property lists exist before anything can look them up through the main
    // bundle.
    platform::Bundle::setMainBundlePath(extension);
  }

  std::string root;
};

TEST_F(UserAgentTest, APIStringDescribesTheContainingAppDeviceScreenAndLocale) {
  // The app gives two versions, 312.0 and 312.1. The expected strings carry the one under
  // KVAppVersion.
  makeApp("<key>CFBundleDisplayName</key><string>Lumora</string><key>CFBundleShortVersionString</key><string>312.0</string>"
          "<key>KVAppVersion</key><string>312.1</string><key>CFBundleVersion</key><string>555123</string>",
          "<key>QMUserAgentName</key><string>Lumora</string>");
  // An earlier test may have caused the read, so the expected text uses the value the process
  // holds and does not spell out "iPhone14,2".
  const std::string device = foundation::UIDeviceHardware::platform();  // read once per process
  // Version 17.0.0 is written 17_0, without its zero patch number. The size is in pixels: 390 x 2
  // = 780 and 844 x 2 = 1688. The last field is CFBundleVersion.
  const std::string middle = device + "; iOS 17_0; en_US; en; scale=2.00; 780x1688; 555123)";
  EXPECT_EQ(QMAPIUserAgentString(std::nullopt), "Lumora 312.1 (" + middle);
  // A name passed in replaces only the first word; the version still comes from the app.
  EXPECT_EQ(QMAPIUserAgentString("Other"), "Other 312.1 (" + middle);

  // The web-style string is built once per process and then reused: build it for these facts.
  (void)QMBrowserUserAgentString(kQMBrowserUserAgentRewriteMobile | kQMBrowserUserAgentIgnoreStored |
                                 kQMBrowserUserAgentRebuild);
  QMUserAgent agent;
  EXPECT_EQ(agent.APIRequestString(), "Lumora 312.1 (" + middle + " AppleWebKit/420+");
  // The locale's underscore becomes a hyphen in the header.
  EXPECT_EQ(agent.acceptLanguageHeader(), "en-US;q=1.0");
  EXPECT_EQ(agent.MQTTString(), agent.APIRequestString() + " " + QMUserAgentBracketedComponents());
  // The registry's web user agent (function 153): the web-style string and the API string.
  EXPECT_EQ(agent.webViewString(),
            "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Mobile/21A329 Lumora 312.1 (" + middle);
  // Everything from the first bracket on is the component list. It writes the system version with
  // a dot, 17.0, where the API string has 17_0, and the scale as a plain 2.
  EXPECT_EQ(agent.MQTTString().substr(agent.MQTTString().find('[')),
            "[KVAN/CorvaneForiOS;KVAV/312.1;KVBV/555123;KVDV/" + device +
                ";KVMD/iPhone;KVSN/iOS;KVSV/17.0;KVSS/2;KVID/phone;KVLC/en_US;KVOP/0]");
}

TEST_F(UserAgentTest, APIStringFallsBackForMissingNamesAndVersions) {
  // Only CFBundleName is present, so it supplies the name, the version falls back to 0.0 and the
  // build number to 0.
  makeApp("<key>CFBundleName</key><string>LumoraApp</string>");
  const std::string text = QMAPIUserAgentString(std::nullopt);
  EXPECT_EQ(text.rfind("LumoraApp 0.0 (", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "; 0)") << text;
  // Without screen metrics the string keeps its shape and reports scale 1.00 and size 0x0.
  platform::Screen::setMainScreen(std::nullopt);
  const std::string noScreen = QMAPIUserAgentString("X");
  EXPECT_NE(noScreen.find("; scale=1.00; 0x0; 0)"), std::string::npos) << noScreen;
}

TEST_F(UserAgentTest, WebStringFollowsDeviceKindAndVersion) {
  struct Case {
    const char* product;
    platform::OperatingSystemVersion version;
    const char* expected;
  };
  // The patch number appears only when it is not zero: 17.0.0 gives 17_0 and 16.4.1 gives 16_4_1.
  // The build after "Mobile/" is the one set in SetUp.
  const Case cases[] = {
      {"iPhone14,2", {17, 0, 0},
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/21A329"},
      {"iPhone14,2", {16, 4, 1},
       "Mozilla/5.0 (iPhone; CPU iPhone OS 16_4_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/21A329"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    platform::Device::setHardwareProductName(c.product);
    platform::ProcessInfo::setOperatingSystemVersion(c.version);
    EXPECT_EQ(QMBrowserUserAgentString(kQMBrowserUserAgentRewriteMobile | kQMBrowserUserAgentIgnoreStored |
                                       kQMBrowserUserAgentRebuild),
              c.expected);
  }
  // Without the rebuild bit the string built last is reused, whatever changed since.
  platform::ProcessInfo::setOperatingSystemVersion({18, 1, 0});
  // The stored string is the one from the loop's last pass, so this index must follow if a case is
  // added at the end.
  EXPECT_EQ(QMBrowserUserAgentString(kQMBrowserUserAgentRewriteMobile | kQMBrowserUserAgentIgnoreStored),
            cases[1].expected);
  // Without the rewrite the fixed token stays.
  EXPECT_NE(QMBrowserUserAgentString(kQMBrowserUserAgentIgnoreStored).find("Gecko) Mobile/15E148"), std::string::npos);
}

// Needs no fixture: both sides are computed from the same process state, so only the link from
// function index to function is tested.
TEST(QMUserAgentPlugins, RegistryFunctionsGiveTheAPIAndCombinedWebStrings) {
  EXPECT_EQ(platform::describe(XPluginsInvokeFunctionIndex<platform::Id()>(11)), QMUserAgent::shared().APIRequestString());
  EXPECT_EQ(platform::describe(XPluginsInvokeFunctionIndex<platform::Id()>(153)), QMCombinedWebUserAgentString());
}

TEST(QMUserAgentAllowedCharacterSet, HoldsLettersDigitsAndUnderscoreDashDot) {
  const auto& set = QMUserAgentAllowedCharacterSet();
  // Takes both ends of each letter and digit range, then the three punctuation marks.
  for (char c : std::string("azAZ09_-.")) EXPECT_TRUE(set.contains(c)) << c;
  // The last two characters are negative where char is signed, so the lookup must not use them as
  // a plain index. The cast prints them as 128 and 255.
  for (char c : std::string(" /;()+~\x80\xff")) EXPECT_FALSE(set.contains(c)) << int(static_cast<unsigned char>(c));
}

TEST(QMRewriteMobileToken, ReplacesTheLastMobileTokenThatStartsAWord) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The token runs over the allowed characters, so "1.2_x-y" goes and ";z" stays; it may also be
  // empty, as in "(Mobile/". In the case with three tokens, XMobile/3 is passed over because a
  // letter precedes "Mobile", Mobile/2 is replaced and Mobile/1 stays. Without a slash nothing
  // changes.
  const Case cases[] = {
      {"a Mobile/15E148 b", "a Mobile/B b"},
      {"Mobile/1.2_x-y;z", "Mobile/B;z"},
      {"XMobile/1", "XMobile/1"},
      {"a Mobile", "a Mobile"},
      {"Mobile/1 Mobile/2 XMobile/3", "Mobile/1 Mobile/B XMobile/3"},
      {"(Mobile/", "(Mobile/B"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QMRewriteMobileToken(c.text, "B"), c.expected) << c.text;
}

TEST(QMUserAgentComponents, ValuesLoseSlashesAndSemicolonsAndNullValuesAreSkipped) {
  std::string text = "[";
  appendUserAgentComponent(text, 1, "A", std::nullopt);
  appendUserAgentComponent(text, 1, "B", "a/b;c");
  appendUserAgentComponent(text, 1, "C", "");
  // The null value of A adds nothing, not even a separator, so B follows the bracket directly. The
  // empty value of C still leaves its key and slash.
  EXPECT_EQ(text, "[B/a-b-c;C/");
}

// Gives each test its own container folder and reset defaults, so a host stored by one test is not
// read by the next.
class URLBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = platform::fs::temporaryDirectory() + "url-builder-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    (void)platform::fs::removeItem(root);
    platform::Container::setRootPath(root);
    platform::UserDefaults::resetForTesting();
    defaults = platform::UserDefaults::standard();
  }
  void TearDown() override {
    platform::UserDefaults::resetForTesting();
    (void)platform::fs::removeItem(root);
  }
  std::string root;
  platform::Ref<platform::UserDefaults> defaults;
};

TEST_F(URLBuilderTest, OnlyAHostNameWithAnOptionalPortIsUsed) {
  struct Case {
    const char* stored;
    bool used;
  };
  // The refused values cover a path, a user part, ports 0 and 65536, a leading hyphen, an empty
  // label, a space, an empty string and a colon with no port.
  const Case cases[] = {
      {"beta.halvern.com", true}, {"localhost:8443", true}, {"a-b.c", true}, {"evil.com/path", false},
      {"user@evil.com", false},   {"a.com:0", false},       {"a.com:65536", false}, {"-a.com", false},
      {"a..com", false},          {" a.com", false},        {"", false},             {"a.com:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Written straight to the defaults, past setHost(), so the check has to happen when a stored
    // value is used.
    defaults->setString(c.stored, QMHalvernURLBuilder::kHostDefaultsKey);
    QMHalvernURLBuilder builder(defaults);
    EXPECT_EQ(builder.host(), c.used ? std::string(c.stored) : QMHalvernURLBuilder::defaultHost());
  }
  QMHalvernURLBuilder builder(defaults);
  builder.setHost("next.halvern.com");
  EXPECT_EQ(builder.host(), "next.halvern.com");
  EXPECT_EQ(defaults->stringForKey(QMHalvernURLBuilder::kHostDefaultsKey)->utf8(), "next.halvern.com");
  // A refused host brings back the default; the valid host set before it is not kept.
  builder.setHost("x.com/#");
  EXPECT_EQ(builder.host(), QMHalvernURLBuilder::defaultHost());
}

// The host check agrees with the pattern it implements, written as a regular expression here, on
// every string of up to five characters from an alphabet of the characters that matter, and on
// edge cases of length and port.
TEST(QMHalvernURLBuilderHosts, TheCheckAgreesWithItsPattern) {
  // The fifth group holds the port's digits without the colon, and expected() reads it by that
  // number. Adding a group in front of it would shift the index.
  const std::regex pattern(
      "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*(:([0-9]{1,5}))?");
  auto expected = [&](const std::string& host) {
    std::smatch match;
    if (host.size() > 259 || !std::regex_match(host, match, pattern)) return false;
    if (!match[5].matched) return true;
    // At most five digits can match, so the conversion cannot overflow. Leading zeros are allowed:
    // "00080" is port 80.
    const long port = std::stol(match[5].str());
    return port >= 1 && port <= 65535;
  };
  const std::string alphabet = "aZ0-.:_/9";
  std::vector<std::string> hosts{""};
  // Each round extends the strings of the previous length, which lie between from and to. The end
  // is read before the round appends, or the loop would run on into its own output. Nine
  // characters give 66430 strings, counting the empty one.
  for (size_t length = 1, from = 0; length <= 5; ++length) {
    const size_t to = hosts.size();
    for (size_t i = from; i < to; ++i)
      for (char c : alphabet) hosts.push_back(hosts[i] + c);
    from = to;
  }
  const std::string label(63, 'a');
  // The first host is 63 x 3 + 3 dots + 61 = 253 characters plus 6 for ":65535", exactly the limit
  // of 259; the second is one longer. The others try leading zeros, a port above 65535, six digits
  // and a second colon, which five-character strings barely reach.
  for (const std::string& host :
       {label + "." + label + "." + label + "." + std::string(61, 'b') + ":65535",
        label + "." + label + "." + label + "." + std::string(62, 'b') + ":65535", std::string("a:00080"),
        std::string("a:99999"), std::string("a:000000"), std::string("a.b-c.d:1"), std::string("a:1:2")}) {
    hosts.push_back(host);
  }
  for (const std::string& host : hosts) EXPECT_EQ(QMHalvernURLBuilder::isValidHost(host), expected(host)) << host;
}

TEST_F(URLBuilderTest, SettingTheCorvaneHostStoresItAndTellsTheMainQueue) {
  std::atomic<int> posted{0};
  std::atomic<bool> onMain{false};
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      QMHalvernURLBuilder::kCorvaneHostDidChangeNotification, nullptr, nullptr, [&](const platform::Notification&) {
        // Stored before the count goes up, because the wait below ends as soon as the count is
        // above zero.
        onMain = platform::dispatch::currentQueueLabel() == platform::dispatch::mainQueue()->label();
        ++posted;
      });
  QMHalvernURLBuilder builder(defaults);
  builder.setCorvaneHost("graph.halvern.com");
  EXPECT_EQ(builder.corvaneHost(), "graph.halvern.com");
  EXPECT_EQ(defaults->stringForKey(QMHalvernURLBuilder::kCorvaneHostDefaultsKey)->utf8(), "graph.halvern.com");
  // Runs the main queue from the test until the observer has been called, for at most ten seconds
  // (the limit is in nanoseconds).
  ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return posted.load() > 0; }, 10'000'000'000));
  EXPECT_TRUE(onMain);
  // The observer refers to local variables, so it must be gone before they are.
  platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(KVSandboxSubdomain, KeepsTheMiddlePart) {
  struct Case {
    const char* setting;
    const char* expected;
  };
  // Leading "m." parts are removed repeatedly, and spaces, line breaks and slashes are dropped
  // while dots stay, so "dev/../box" gives "dev..box". The domain is cut only when something
  // stands before it: "a.b.halvern.com" gives "a.b", but "halvern.com" alone is kept.
  const Case cases[] = {
      {"devbox", "devbox"},
      {"m.devbox.halvern.com", "devbox"},
      {"m.m.devbox", "devbox"},
      {" dev box\n", "devbox"},
      {"dev/../box", "dev..box"},
      {"a.b.halvern.com", "a.b"},
      {"halvern.com", "halvern.com"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(KVNormalizeSandboxSubdomain(c.setting, "halvern.com"), c.expected) << c.setting;
}

}  // namespace
