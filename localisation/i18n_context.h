// The locale context (`KORUI18NContext`): which language, script and region the system speaks.
// A context is immutable apart from values it works out once on demand (language identifier,
// KV locale string, derivative identifiers, platform locale, app support). Process-wide contexts:
// the default (English), the app bundle's preferred localisation, the device, and the current one
// that everything uses unless told otherwise, which a test override or the language-override
// plug-in (socket 0x420DBD84) may replace.
//
// Locking: each context's computed values are written under its own recursive mutex with a
// double-checked flag (the value is stored before the flag is set with release order, and read
// without the mutex once the flag is set: the thread-safety analysis cannot follow that, so
// they carry no annotation); the process-wide contexts and the previous preferred language by one global mutex, which is never
// held while a context's lock is awaited (candidates are worked out first, then stored if no
// other thread stored one meanwhile). A locale
// change (NSCurrentLocaleDidChangeNotification) clears the process-wide contexts and posts
// "KORUI18NContext.source.didChange".
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/locale/locale.h"
#include "platform/objects/object.h"

inline constexpr const char* kKORUI18NContextPreviousPreferredLanguageKey = "KORUI18NContext.prev.pref.langid";
inline constexpr const char* kKORUI18NContextSourceDidChangeNotification = "KORUI18NContext.source.didChange";

class KORUI18NContext final : public platform::Object {
 public:
  using Code = std::optional<std::string>;

  /// A context for the codes (each may be absent; empty text counts as absent). "en" with no
  /// script and no region is the shared default context.
  [[nodiscard]] static platform::Ref<KORUI18NContext> make(Code languageCode, Code scriptCode, Code regionCode);
  /// From a locale identifier: its components when the platform splits it, else the platform
  /// locale's language, script and region.
  [[nodiscard]] static platform::Ref<KORUI18NContext> contextWithLocaleIdentifier(const std::string& identifier);

  [[nodiscard]] static platform::Ref<KORUI18NContext> defaultContext();
  [[nodiscard]] static platform::Ref<KORUI18NContext> preferredLocalizationContext();
  [[nodiscard]] static platform::Ref<KORUI18NContext> deviceContext();
  [[nodiscard]] static platform::Ref<KORUI18NContext> currentContext();
  /// The value "KORUI18NContext.prev.pref.langid" held before the preferred-localisation context
  /// wrote its own (nullopt when absent).
  [[nodiscard]] static std::optional<std::string> previousPreferredLanguageIdentifier();

  /// The receiver for an absent language; else a context from the codes when the receiver's
  /// language is not supported by the app or the new one is; else the receiver.
  [[nodiscard]] platform::Ref<KORUI18NContext> contextByApplyingLanguageOverride(Code languageCode, Code scriptCode,
                                                                                 Code regionCode) const;

  [[nodiscard]] const Code& languageCode() const { return language_; }
  [[nodiscard]] const Code& scriptCode() const { return script_; }
  [[nodiscard]] const Code& languageRegionCode() const { return region_; }
  [[nodiscard]] bool isDefaultContext() const { return flags_ & kIsDefault; }
  [[nodiscard]] bool isDeviceContext() const { return flags_ & kIsDevice; }
  [[nodiscard]] bool hasPresetLocale() const { return flags_ & kHasPresetLocale; }
  [[nodiscard]] bool isISOCompliant() const { return isISOCompliant_; }

  /// `koru_languageIdentifier`: "zh-Hant-HK", "pt-BR", "en".
  [[nodiscard]] std::string languageIdentifier() const;
  /// "pt_BR" and the like; nullopt when the tables have none for this context.
  [[nodiscard]] std::optional<std::string> kvLocaleString() const;
  /// Most specific first; with `includeDefault`, "en" appended when missing.
  [[nodiscard]] std::vector<std::string> allDerivativeLanguageIdentifiers(bool includeDefault = false) const;
  /// The language identifier is one of the containing app bundle's localisations.
  [[nodiscard]] bool isLanguageSupportedByApp() const;
  /// The platform locale the context formats with.
  [[nodiscard]] platform::locale::LocaleRef platformLocale() const;

  [[nodiscard]] std::string className() const override { return "KORUI18NContext"; }
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

  /// Apple language → KV locale (49 entries) and KV locale → Apple languages (44 entries).
  [[nodiscard]] static std::optional<std::string> kvLocaleForAppleLanguage(const std::string& language);
  [[nodiscard]] static std::vector<std::string> appleLanguagesForKVLocale(const std::string& kvLocale);
  /// The app's localisations (containing app bundle), read once and kept sorted.
  [[nodiscard]] static const std::vector<std::string>& appLocalizations();
  /// Languages that format with the default context's locale ([zu] when the app supports zu).
  [[nodiscard]] static const std::vector<std::string>& pseudoLocaleLanguages();
  /// Region of a platform locale: an "rg" override ending in "zzzz", else its ISO country.
  [[nodiscard]] static std::optional<std::string> regionOfLocale(const platform::locale::Locale& locale);

  /// Forgets every process-wide value (contexts, tables read from the app bundle, the previous
  /// preference), as a fresh process would start.
  static void resetForTesting();

  // Construction goes through make(); public for make_shared.
  struct Private {};
  KORUI18NContext(Private, Code language, Code script, Code region, uint32_t flags,
                  platform::locale::LocaleRef presetLocale);

 private:
  static constexpr uint32_t kIsDefault = 1u << 0;
  static constexpr uint32_t kIsDevice = 1u << 1;
  static constexpr uint32_t kHasPresetLocale = 1u << 2;
  static constexpr uint32_t kDerivativesContainDefault = 1u << 3;

  template <class T>
  struct Computed {
    std::atomic<bool> done{false};
    T value{};
  };
  template <class T, class F>
  const T& computeOnce(Computed<T>& slot, F&& compute) const;

  [[nodiscard]] platform::locale::LocaleRef computePlatformLocale() const;

  uint32_t flags_;
  mutable std::atomic<uint32_t> derivedFlags_{0};
  mutable platform::RecursiveMutex mutex_;
  mutable Computed<bool> supported_;
  mutable Computed<std::string> identifier_;
  mutable Computed<std::optional<std::string>> kvLocale_;
  mutable Computed<std::vector<std::string>> derivatives_;
  mutable Computed<platform::locale::LocaleRef> locale_;
  bool isISOCompliant_;
  Code language_, script_, region_;
  platform::locale::LocaleRef presetLocale_;
};

/// The platform locale's language identifier (language, script, region by the identifier rule).
[[nodiscard]] std::string koru_languageIdentifier(const platform::locale::Locale& locale);
/// The derivative identifiers of the current context when its identifier is the locale's, else of
/// a context made from the locale's codes.
[[nodiscard]] std::vector<std::string> koru_allDerivativeLanguageIdentifiers(const platform::locale::Locale& locale,
                                                                             bool includeDefault = false);

/// Function 31 (socket 0x420DBD84): the language override context that the start-up hook
/// "KVInitLanguageOverride" set; null when none.
[[nodiscard]] platform::Ref<KORUI18NContext> KVLanguageOverrideContext();
/// Sets what function 31 returns (the start-up hook; tests).
void KVSetLanguageOverrideContext(platform::Ref<KORUI18NContext> context);

/// Function 30 (socket 0x4CB44502): the display name of a language identifier in a context (null
/// context: the current one).
[[nodiscard]] platform::Ref<platform::String> KVLanguageDisplayName(const platform::Ref<platform::String>& identifier,
                                                                    const platform::Ref<KORUI18NContext>& context);
/// The 32-bit one-at-a-time hash of `text` in base 62, most significant digit first: the key of
/// a legacy translated string.
[[nodiscard]] std::string KVLegacyStringKey(std::string_view text);
/// A 32-bit string hash in base 62 ("0-9a-zA-Z"), most significant digit first, no leading zeros
/// (0 gives "0"): the key under which a legacy format is translated.
[[nodiscard]] std::string KVLegacyStringKeyForHash(uint32_t hash);
