// User agents, accept-language and base hosts; contracts in qm_user_agent.h.
#include "networking/qm_user_agent.h"

#include <cmath>
#include <cstdio>
#include <regex>

#include "foundation/device_info.h"
#include "localisation/i18n_context.h"
#include "platform/app/bundle.h"
#include "platform/app/containing_app_bundle.h"
#include "platform/app/device.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/queue.h"
#include "platform/process/process_info.h"
#include "registry/socket_records.h"

namespace {

constexpr const char* kDefaultName = "--DEFAULT--";

// Null stands both for no containing app and for no such entry, so callers need only one fallback
// for the two cases.
std::optional<std::string> containingAppString(std::string_view key) {
  auto app = platform::containingAppBundle();
  if (!app) return std::nullopt;
  return app->infoString(key);
}

std::string replaceAll(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

// The pattern must take exactly one double. Text beyond 63 characters is cut off by snprintf, not
// written past the buffer.
std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// The app's own version key wins over the standard bundle key; "0.0" keeps the version slot of the
// user agents filled when neither is there.
std::string appVersion() {
  if (auto v = containingAppString("KVAppVersion")) return *v;
  if (auto v = containingAppString("CFBundleShortVersionString")) return *v;
  return "0.0";
}

std::string appBuild() { return containingAppString("CFBundleVersion").value_or("0"); }

// A null result is meaningful: passed to QMAPIUserAgentString, it selects the containing app's
// display name.
std::optional<std::string> mainBundleUserAgentName() {
  auto main = platform::Bundle::mainBundle();
  return main ? main->infoString("QMUserAgentName") : std::nullopt;
}

bool isTokenCharacter(char c) { return QMUserAgentAllowedCharacterSet().contains(c); }

// Allocated once and never destroyed, so the mutex can still be locked while static objects are
// torn down at process exit.
platform::RecursiveMutex& webUserAgentMutex() {
  static auto* mutex = new platform::RecursiveMutex;
  return *mutex;
}

}  // namespace

std::string QMAPIUserAgentString(const std::optional<std::string>& applicationName) {
  std::string name = applicationName ? *applicationName : containingAppString("CFBundleDisplayName").value_or(kDefaultName);
  // Compared by value, so a caller that passes the marker itself takes the same path as a missing
  // display name.
  if (name == kDefaultName) {
    name = containingAppString("CFBundleName").value_or(platform::ProcessInfo::processName());
  }
  std::string text = name + " " + appVersion() + " (";
  const platform::Screen::Metrics screen = platform::Screen::mainScreen();
  char size[64];
  // The size is in pixels, points times scale, with any fraction cut off: 390 x 844 points at
  // scale 2 give "780x1688".
  std::snprintf(size, sizeof size, "%dx%d", static_cast<int>(screen.scale * screen.width),
                static_cast<int>(screen.scale * screen.height));
  auto context = KORUI18NContext::currentContext();
  // The order is part of the format. The parts are optional so that a missing one, such as the
  // language when there is no current context, is left out together with its "; ".
  const std::optional<std::string> parts[] = {
      foundation::UIDeviceHardware::platform(),
      platform::Device::systemName() + " " + replaceAll(platform::Device::systemVersion(), '.', '_'),
      platform::Locale::currentLocaleIdentifier(),
      context ? std::optional<std::string>(context->languageIdentifier()) : std::nullopt,
      "scale=" + format("%.2f", screen.scale),
      std::string(size),
      appBuild(),
  };
  bool first = true;
  for (const auto& part : parts) {
    if (!part) continue;
    if (!first) text += "; ";
    text += *part;
    first = false;
  }
  return text + ")";
}

// Replacing "/" and ";" in the value keeps both unambiguous as separators: "a/b;c" is written as
// "a-b-c". Only the value is treated this way, so `name` must not contain them. An empty value is
// not a null one and still writes "name/".
void appendUserAgentComponent(std::string& text, size_t startLength, std::string_view name,
                              const std::optional<std::string>& value) {
  if (!value) return;
  if (text.size() > startLength) text += ";";
  text += name;
  text += "/";
  for (char c : *value) text += (c == '/' || c == ';') ? '-' : c;
}

std::string QMUserAgentBracketedComponents() {
  std::string text = "[";
  // Taken after the "[", so it is 1, and the first component sees no growth and gets no ";".
  const size_t start = text.size();
  const double scale = platform::Screen::mainScreen().scale;
  // Scales other than 1, 2 and 3 are rounded to a whole number, so 2.6 also gives "3".
  std::string scaleText = scale == 1 ? "1" : scale == 2 ? "2" : scale == 3 ? "3" : format("%.0f", scale);
  std::string idiom;
  switch (platform::Device::userInterfaceIdiom()) {
    case platform::UserInterfaceIdiom::Phone: idiom = "phone"; break;
    case platform::UserInterfaceIdiom::Pad: idiom = "tablet"; break;
    case platform::UserInterfaceIdiom::TV: idiom = "tv"; break;
    case platform::UserInterfaceIdiom::Mac: idiom = "desktop"; break;
    // Another idiom leaves the text empty, and the component is then written as "KVID/" rather
    // than dropped.
    default: break;
  }
  appendUserAgentComponent(text, start, "KVAN", "CorvaneForiOS");
  appendUserAgentComponent(text, start, "KVAV", appVersion());
  appendUserAgentComponent(text, start, "KVBV", appBuild());
  appendUserAgentComponent(text, start, "KVDV", foundation::UIDeviceHardware::platform());
  appendUserAgentComponent(text, start, "KVMD", platform::Device::model());
  appendUserAgentComponent(text, start, "KVSN", platform::Device::systemName());
  appendUserAgentComponent(text, start, "KVSV", platform::Device::systemVersion());
  appendUserAgentComponent(text, start, "KVSS", scaleText);
  appendUserAgentComponent(text, start, "KVID", idiom);
  appendUserAgentComponent(text, start, "KVLC", platform::Locale::currentLocaleIdentifier());
  appendUserAgentComponent(text, start, "KVOP", "0");
  return text + "]";
}

platform::Ref<platform::String> QMStoredWebUserAgent() {
  platform::MutexLock lock(webUserAgentMutex());
  if (platform::ProcessInfo::operatingSystemVersion().majorVersion >= 17) return nullptr;
  return platform::UserDefaults::standard()->stringForKey("UserAgent");
}

const platform::CharacterSet& QMUserAgentAllowedCharacterSet() {
  static const auto* set = new platform::CharacterSet(platform::CharacterSet::withCharacters(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-."));
  return *set;
}

// Looks at each "Mobile" from the right and rewrites the first one that passes both tests. With
// build "21A1", "Mobile/1 Mobile/15E148 X" becomes "Mobile/1 Mobile/21A1 X".
std::string QMRewriteMobileToken(std::string_view text, std::string_view build) {
  constexpr std::string_view kMobile = "Mobile";
  size_t searchEnd = text.size();
  while (searchEnd >= kMobile.size()) {
    // rfind takes the latest start, not the end, hence the subtraction; the loop condition keeps
    // it from wrapping below zero.
    const size_t at = text.rfind(kMobile, searchEnd - kMobile.size());
    if (at == std::string_view::npos) break;
    const size_t after = at + kMobile.size();
    const bool slashFollows = after < text.size() && text[after] == '/';
    // "XMobile/1" is passed over because "X" could belong to the same token; so are "-", "_" and
    // "." before the word.
    const bool startsWord = at == 0 || !isTokenCharacter(text[at - 1]);
    if (slashFollows && startsWord) {
      // The old token ends at the first character outside the allowed set. It may be empty, in
      // which case the build is simply inserted after the slash.
      size_t end = after + 1;
      while (end < text.size() && isTokenCharacter(text[end])) ++end;
      std::string out(text.substr(0, at));
      out += "Mobile/";
      out += build;
      out += text.substr(end);
      return out;
    }
    if (at == 0) break;
    // Lets the next match start at most one place before this one: at = 10 gives searchEnd = 15,
    // and 15 - 6 = 9. Each round therefore moves left and the loop ends.
    searchEnd = at + kMobile.size() - 1;
  }
  return std::string(text);
}

// Picks the base text in the order stored, kept, newly built, and applies the rewrite last. A
// stored string wins even when the rebuild bit is set; only the ignore-stored bit turns it off.
std::string QMBrowserUserAgentString(unsigned options) {
  platform::MutexLock lock(webUserAgentMutex());
  // Holds the text before any "Mobile" rewrite, so calls with and without that option can share
  // it.
  static std::optional<std::string> kept KV_GUARDED_BY(webUserAgentMutex());
  std::string result;
  platform::Ref<platform::String> stored;
  if (!(options & kQMBrowserUserAgentIgnoreStored)) stored = QMStoredWebUserAgent();
  if (stored) {
    result = stored->utf8();
  } else if (!(options & kQMBrowserUserAgentRebuild) && kept) {
    result = *kept;
  } else {
    const std::string platformId = foundation::UIDeviceHardware::platform();
    // rfind with position 0 is a prefix test. A platform that begins with neither "iPad" nor
    // "iPod" is described as an iPhone.
    const bool pad = platformId.rfind("iPad", 0) == 0;
    const std::string kind = pad ? "iPad" : platformId.rfind("iPod", 0) == 0 ? "iPod touch" : "iPhone";
    // Gives "iPad; CPU OS 17_0" for a tablet but "iPhone; CPU iPhone OS 17_0" for a phone.
    const std::string device = kind + "; " + (pad ? "CPU" : "CPU iPhone");
    const auto v = platform::ProcessInfo::operatingSystemVersion();
    std::string version = std::to_string(v.majorVersion) + "_" + std::to_string(v.minorVersion);
    // A zero patch number is left out: 17.0.0 gives "17_0", and 17.1.2 gives "17_1_2".
    if (v.patchVersion != 0) version += "_" + std::to_string(v.patchVersion);
    result = "Mozilla/5.0 (" + device + " OS " + version + " like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko)" +
             " Mobile/15E148";
    // A rebuild without the do-not-keep bit also replaces the text that later calls reuse.
    if (!(options & kQMBrowserUserAgentDoNotKeep)) kept = result;
  }
  if (options & kQMBrowserUserAgentRewriteMobile) {
    // If the build is not known, "Mobile/" is left with nothing after the slash.
    result = QMRewriteMobileToken(result, platform::Device::operatingSystemBuild().value_or(""));
  }
  return result;
}

// The rebuild bit is not set, so a kept base string is reused, while the "Mobile" token and the
// API part are worked out again on each call.
std::string QMCombinedWebUserAgentString() {
  return QMBrowserUserAgentString(kQMBrowserUserAgentRewriteMobile | kQMBrowserUserAgentIgnoreStored) + " " +
         QMAPIUserAgentString(mainBundleUserAgentName());
}

// The API string has to be built before the MQTT string, which starts with a copy of it.
QMUserAgent::QMUserAgent() {
  APIRequestString_ = QMAPIUserAgentString(mainBundleUserAgentName()) + " AppleWebKit/420+";
  const auto records = socketRecordsIfDeclared<FunctionRecord>(0x6967D03B);
  // Only the first record counts, and a function of -1 means there is none to call.
  if (!records.empty() && records.front().function != -1) {
    // Under shared() this call runs while the static object is still being built, so the function
    // must not call shared() itself. QMCombinedWebUserAgentPlugin meets this by using the free
    // functions.
    webViewString_ = platform::describe(XPluginsInvokeFunctionIndex<platform::Id()>(records.front().function));
  } else {
    webViewString_ = QMBrowserUserAgentString(kQMBrowserUserAgentRewriteMobile | kQMBrowserUserAgentIgnoreStored);
  }
  MQTTString_ = APIRequestString_ + " " + QMUserAgentBracketedComponents();
  acceptLanguageHeader_ = replaceAll(platform::Locale::currentLocaleIdentifier(), '_', '-') + ";q=1.0";
}

// The static's initialisation runs once even with several threads. The object is never destroyed,
// so references to its strings stay valid until the process ends.
const QMUserAgent& QMUserAgent::shared() {
  static const auto* shared = new QMUserAgent();
  return *shared;
}

platform::Id QMUserAgentAPIRequestStringPlugin() { return platform::str(QMUserAgent::shared().APIRequestString()); }

platform::Id QMCombinedWebUserAgentPlugin() { return platform::str(QMCombinedWebUserAgentString()); }

// --- Base hosts --------------------------------------------------------------------------------

bool QMHalvernURLBuilder::isValidHost(std::string_view host) {
  // Dot-separated labels of letters, digits and hyphens, each beginning and ending with a letter or
  // digit, then optionally ":" and a port of 1 to 5 digits from 1 to 65535; at most 259 bytes in
  // all. Checked by hand: compiling the same pattern as a std::regex took a third of the
  // instructions of a push's whole run.
  if (host.empty() || host.size() > 253 + 6) return false;
  // Written out as ASCII ranges, so the answer does not depend on the locale and bytes outside
  // ASCII are refused.
  const auto letterOrDigit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  std::string_view name = host;
  // Splits at the first colon. A second one falls into the port and fails the digit check, so
  // "a:1:2" is refused.
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // The limit of 5 digits also bounds the sum below at 99999, so it cannot overflow. Leading
    // zeros pass: "00080" counts as 80.
    if (port.empty() || port.size() > 5) return false;
    long value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    name = host.substr(0, colon);
  }
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    // Without a further dot the label is the rest of the name. After a trailing dot `start` equals
    // the length, which substr allows, and the empty label is then refused.
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The empty test must come first, because front() and back() need at least one character.
    if (label.empty() || !letterOrDigit(label.front()) || !letterOrDigit(label.back())) return false;
    for (const char c : label) {
      if (!letterOrDigit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string QMHalvernURLBuilder::defaultHost() {
  std::optional<std::string> configured;
  if (auto main = platform::Bundle::mainBundle()) configured = main->infoString(kDefaultHostInfoKey);
  // Asked only when the main bundle has no entry. An entry that is there but not a valid host
  // leads straight to the fallback.
  if (!configured) configured = containingAppString(kDefaultHostInfoKey);
  if (configured && isValidHost(*configured)) return *configured;
  return kFallbackWebHost;
}

QMHalvernURLBuilder& QMHalvernURLBuilder::sharedInstance() {
  static auto* shared = new QMHalvernURLBuilder(platform::UserDefaults::standard());
  return *shared;
}

QMHalvernURLBuilder::QMHalvernURLBuilder(platform::Ref<platform::UserDefaults> userDefaults)
    : userDefaults_(std::move(userDefaults)) {}

std::string QMHalvernURLBuilder::host() {
  platform::MutexLock lock(mutex_);
  // The cached value is checked again because setHost keeps what it is given. After setHost("bad
  // host") this test and the one on the stored copy both fail, and the default host replaces the
  // cached value.
  if (host_ && isValidHost(*host_)) return *host_;
  auto stored = userDefaults_ ? userDefaults_->stringForKey(kHostDefaultsKey) : nullptr;
  if (stored && !stored->utf8().empty() && isValidHost(stored->utf8())) {
    host_ = stored->utf8();
  } else {
    host_ = defaultHost();
  }
  return *host_;
}

void QMHalvernURLBuilder::setHost(const std::string& host) {
  platform::MutexLock lock(mutex_);
  host_ = host;
  if (userDefaults_) userDefaults_->setString(host, kHostDefaultsKey);
}

std::string QMHalvernURLBuilder::corvaneHost() {
  platform::MutexLock lock(mutex_);
  if (!corvaneHost_) {
    auto stored = userDefaults_ ? userDefaults_->stringForKey(kCorvaneHostDefaultsKey) : nullptr;
    // An absent setting is cached as "", so the defaults are read only once, whether or not there
    // is a value.
    corvaneHost_ = stored ? stored->utf8() : "";
  }
  return *corvaneHost_;
}

void QMHalvernURLBuilder::setCorvaneHost(const std::string& host) {
  {
    platform::MutexLock lock(mutex_);
    corvaneHost_ = host;
    if (userDefaults_) userDefaults_->setString(host, kCorvaneHostDefaultsKey);
  }
  // Posted after the lock's scope has closed, and asynchronously, so an observer can call
  // corvaneHost() without meeting a lock still held by this call.
  platform::dispatch::mainQueue()->async(
      [] { platform::NotificationCenter::defaultCenter().post(kCorvaneHostDidChangeNotification); });
}

// Filters the characters first, then cuts both ends with one pattern. For "halvern.com", the
// setting "m.m.foo.halvern.com" gives "foo".
std::string KVNormalizeSandboxSubdomain(std::string_view setting, std::string_view makerDomain) {
  std::string kept;
  for (char c : setting) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') kept += c;
  }
  std::string escapedDomain;
  for (char c : makerDomain) {
    // Unescaped, a dot would match any character. Only dots are escaped, so `makerDomain` must be
    // a plain host name, as KVSandboxSubdomain passes.
    if (c == '.') escapedDomain += '\\';
    escapedDomain += c;
  }
  // The first group takes every leading "m.". The second is lazy and grows only until the optional
  // domain and the end match; a greedy one would swallow the domain.
  const std::regex pattern("^\\s*((?:m\\.)*)(.*?)(?:\\." + escapedDomain + ")?\\s*$");
  return std::regex_replace(kept, pattern, "$2");
}

std::string KVSandboxSubdomain() {
  static platform::Mutex mutex;
  static std::optional<std::string> value;
  platform::MutexLock lock(mutex);
  if (!value) {
    auto stored = platform::UserDefaults::standard()->stringForKey("KVSandboxSubdomain");
    std::string domain = QMHalvernURLBuilder::defaultHost();
    if (domain.rfind("www.", 0) == 0) domain.erase(0, 4);
    if (const size_t colon = domain.find(':'); colon != std::string::npos) domain.erase(colon);
    value = stored ? KVNormalizeSandboxSubdomain(stored->utf8(), domain) : "";
  }
  return *value;
}
