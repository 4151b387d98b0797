// Locale services (`NSLocale`): the ISO language and country lists, splitting and canonicalising
// locale identifiers, identifier keywords such as the region override "rg", the calendar of a
// locale, display names, and the process's locale facts (current locale, preferred languages).
//
// Identifiers are the platform's: components joined by "_" or "-" ("zh_Hant_TW", "pt-BR"),
// keywords after "@" ("en_US@rg=gbzzzz"). Everything here is thread-safe and never throws.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::locale {

/// Posted (no object, no user info) by the setters below when a locale fact changes.
inline constexpr const char* kCurrentLocaleDidChangeNotification = "NSCurrentLocaleDidChangeNotification";

/// Two-letter ISO 639 language codes, sorted; built once.
[[nodiscard]] const std::vector<std::string>& isoLanguageCodes();
/// Two-letter ISO 3166 country codes, sorted; built once.
[[nodiscard]] const std::vector<std::string>& isoCountryCodes();
/// Whether `code` is one of isoLanguageCodes() / isoCountryCodes(); looked up in place, without
/// building either list (a process that only asks about one code never holds them).
[[nodiscard]] bool isISOLanguageCode(std::string_view code);
[[nodiscard]] bool isISOCountryCode(std::string_view code);

/// The parts of an identifier; empty text where a part is absent.
struct LocaleComponents {
  std::string language;
  std::string script;
  std::string country;
};
/// `componentsFromLocaleIdentifier:`: nullopt when the identifier has no well-formed language
/// (2-3 letters, or "root"-less garbage such as "12" or "").
[[nodiscard]] std::optional<LocaleComponents> componentsFromLocaleIdentifier(std::string_view identifier);

/// `canonicalLocaleIdentifierFromString:`: "_" separators, keywords kept ("zh-hant-tw" →
/// "zh_Hant_TW"); "" for an empty identifier.
[[nodiscard]] std::string canonicalLocaleIdentifier(std::string_view identifier);
/// The value of keyword `key` ("rg", "calendar") in the identifier; nullopt when absent.
[[nodiscard]] std::optional<std::string> keywordValue(std::string_view identifier, std::string_view key);
/// The identifier with keyword `key` set to `value` (removed for an empty value).
[[nodiscard]] std::string settingKeyword(std::string_view identifier, std::string_view key, std::string_view value);
/// The calendar identifier in use for the identifier ("gregorian", "japanese", ...): its
/// "calendar" keyword, else the region's default calendar.
[[nodiscard]] std::string calendarIdentifier(std::string_view identifier);
/// `displayNameForKey:NSLocaleIdentifier value:` in the locale `inLocale`, e.g.
/// ("zh_Hant_HK", "en") → "Chinese (Traditional, Hong Kong)"; nullopt when there is none.
[[nodiscard]] std::optional<std::string> displayName(std::string_view identifier, std::string_view inLocale);

/// A platform locale (`NSLocale`): an identifier and what it says.
class Locale {
 public:
  explicit Locale(std::string identifier);
  [[nodiscard]] const std::string& localeIdentifier() const { return identifier_; }
  [[nodiscard]] std::string languageCode() const;
  /// nullopt when the identifier names no script / no country.
  [[nodiscard]] std::optional<std::string> scriptCode() const;
  [[nodiscard]] std::optional<std::string> countryCode() const;
  [[nodiscard]] std::string calendarIdentifier() const;
  [[nodiscard]] bool operator==(const Locale& other) const { return identifier_ == other.identifier_; }

 private:
  std::string identifier_;
  LocaleComponents parts_;
};
using LocaleRef = std::shared_ptr<const Locale>;

/// `currentLocale`: a locale for the process's current identifier (platform::Locale in
/// platform/app/device.h, from LC_ALL, LC_MESSAGES or LANG).
[[nodiscard]] LocaleRef currentLocale();
/// `preferredLanguages`: from KV_PREFERRED_LANGUAGES, else the current locale's language.
[[nodiscard]] std::vector<std::string> preferredLanguages();
/// Change the locale facts as the user would in the phone's settings (nullopt: back to the
/// environment), then post kCurrentLocaleDidChangeNotification.
void setCurrentLocaleIdentifier(std::optional<std::string> identifier);
void setPreferredLanguages(std::optional<std::vector<std::string>> languages);

}  // namespace platform::locale
