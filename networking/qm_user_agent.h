// The strings every request identifies the app with ("User-Agent", "Accept-Language"), the
// web-style user agent of web views, the bracketed variant of the messaging channel, and the base
// hosts that web URLs are built on.
//
// The strings describe the containing app (the ".app" bundle around the extension), the device
// and its main screen (platform::Device, platform::Screen) and the locale. The shared
// `QMUserAgent` builds them once per process; they never change afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

/// The four strings of the process, built on first use.
class QMUserAgent final {
 public:
  [[nodiscard]] static const QMUserAgent& shared();

  /// The current locale identifier with "-" for "_", followed by ";q=1.0" ("en-US;q=1.0").
  [[nodiscard]] const std::string& acceptLanguageHeader() const { return acceptLanguageHeader_; }
  /// The API user agent of the main bundle's "QMUserAgentName", then " AppleWebKit/420+".
  [[nodiscard]] const std::string& APIRequestString() const { return APIRequestString_; }
  /// The web user agent the registry names (socket 0x6967D03B), else the web-style one.
  [[nodiscard]] const std::string& webViewString() const { return webViewString_; }
  /// The API request string, a space and the bracketed component list.
  [[nodiscard]] const std::string& MQTTString() const { return MQTTString_; }

  /// Builds the four strings from the current facts (what `shared` does once).
  QMUserAgent();

 private:
  std::string acceptLanguageHeader_, APIRequestString_, webViewString_, MQTTString_;
};

/// "Name 1.2 (iPhone14,2; iOS 17_0; en_US; en; scale=2.00; 780x1688; 123)". A null name means
/// the containing app's display name; "--DEFAULT--" (also the fallback for a missing display
/// name) means its bundle name, or the process name.
[[nodiscard]] std::string QMAPIUserAgentString(const std::optional<std::string>& applicationName);

/// Option bits of QMBrowserUserAgentString.
inline constexpr unsigned kQMBrowserUserAgentRewriteMobile = 1u << 0;  // "Mobile/<token>" → "Mobile/<OS build>"
inline constexpr unsigned kQMBrowserUserAgentDoNotKeep = 1u << 1;      // do not keep a built string
inline constexpr unsigned kQMBrowserUserAgentRebuild = 1u << 2;        // do not reuse a kept string
inline constexpr unsigned kQMBrowserUserAgentIgnoreStored = 1u << 3;   // do not use the stored one

/// The web-style user agent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)
/// AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148", with the option bits above. Runs
/// under one recursive mutex, which the stored-user-agent read takes again.
[[nodiscard]] std::string QMBrowserUserAgentString(unsigned options);
/// ASCII letters and digits and "_-.": the characters of a user-agent token.
[[nodiscard]] const platform::CharacterSet& QMUserAgentAllowedCharacterSet();
/// The "Mobile" rewrite of option bit 0 on its own: the last "Mobile/" that starts a word, with
/// the token after it, becomes "Mobile/" + `build`; a text without one is returned unchanged.
[[nodiscard]] std::string QMRewriteMobileToken(std::string_view text, std::string_view build);
/// Before operating-system version 17: the registration-domain "UserAgent" of the standard
/// defaults; null from version 17 on and when absent.
[[nodiscard]] platform::Ref<platform::String> QMStoredWebUserAgent();
/// The web-style user agent (options 9), a space and the API user agent of the main bundle's
/// "QMUserAgentName".
[[nodiscard]] std::string QMCombinedWebUserAgentString();

/// Appends one bracketed component "name/value" (";" first when `text` has grown past
/// `startLength`); every "/" and ";" in the value becomes "-". A null value appends nothing.
void appendUserAgentComponent(std::string& text, size_t startLength, std::string_view name,
                              const std::optional<std::string>& value);
/// "[KVAN/CorvaneForiOS;KVAV/...;KVOP/0]".
[[nodiscard]] std::string QMUserAgentBracketedComponents();

/// Registry function 11: the shared API request string, as a string object.
[[nodiscard]] platform::Id QMUserAgentAPIRequestStringPlugin();
/// Registry function 153 (socket 0x6967D03B): the combined web user agent, as a string object.
[[nodiscard]] platform::Id QMCombinedWebUserAgentPlugin();

/// The base hosts of web URLs, kept in the standard user defaults.
///
/// A host is pasted into URLs, so only a host name (letters, digits, "-", dot-separated labels)
/// with an optional port ":1" to ":65535" is used; any other stored or set value is passed over
/// for the default host. The default comes from the main (else the containing app's) Info.plist
/// "QMHalvernDefaultWebHost", else kQMHalvernFallbackWebHost.
class QMHalvernURLBuilder final {
 public:
  static constexpr const char* kHostDefaultsKey = "QMHalvernBaseHost";
  static constexpr const char* kCorvaneHostDefaultsKey = "QMCorvaneBaseHost";
  static constexpr const char* kCorvaneHostDidChangeNotification = "kQMCorvaneUrlHostDidChangeNotification";
  static constexpr const char* kDefaultHostInfoKey = "QMHalvernDefaultWebHost";
  static constexpr const char* kFallbackWebHost = "www.halvern.com";

  [[nodiscard]] static QMHalvernURLBuilder& sharedInstance();
  explicit QMHalvernURLBuilder(platform::Ref<platform::UserDefaults> userDefaults);

  /// The cached host; else the stored "QMHalvernBaseHost" when non-empty and a valid host; else
  /// the default host. The result is cached.
  [[nodiscard]] std::string host();
  /// Caches `host` and stores it under "QMHalvernBaseHost".
  void setHost(const std::string& host);
  [[nodiscard]] std::string corvaneHost();
  /// Caches `host`, stores it under "QMCorvaneBaseHost" and posts
  /// "kQMCorvaneUrlHostDidChangeNotification" (no object) on the main queue.
  void setCorvaneHost(const std::string& host);

  /// A host name with an optional port.
  [[nodiscard]] static bool isValidHost(std::string_view host);
  /// The maker's default web host (see above).
  [[nodiscard]] static std::string defaultHost();

 private:
  platform::Mutex mutex_;
  std::optional<std::string> host_, corvaneHost_;
  platform::Ref<platform::UserDefaults> userDefaults_;
};

/// The sandbox subdomain from the defaults setting "KVSandboxSubdomain", read once: characters
/// other than letters, digits, "-" and "." removed, leading "m." prefixes and a trailing
/// maker web domain (the default host's domain, e.g. ".halvern.com") dropped. "" when unset.
[[nodiscard]] std::string KVSandboxSubdomain();
/// The normalisation of KVSandboxSubdomain on its own, for a given maker domain ("halvern.com").
[[nodiscard]] std::string KVNormalizeSandboxSubdomain(std::string_view setting, std::string_view makerDomain);
