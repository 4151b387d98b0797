// Locale services over ICU's C API; contract in locale.h.
#include "platform/locale/locale.h"

#include <unicode/uloc.h>
#include <unicode/ures.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>

#include "platform/app/device.h"
#include "platform/dispatch/notification_center.h"

// The region whose supplemental data applies to a locale: its "rg" override, else its region,
// else (inferRegion) the region of its likely subtags. Exported by ICU's common library, which
// declares it in a header it does not install; ICU's calendar lookup calls the same function.
U_CAPI int32_t U_EXPORT2 ulocimp_getRegionForSupplementalData(const char* localeID, UBool inferRegion, char* region,
                                                              int32_t regionCapacity, UErrorCode* status);

namespace platform::locale {

namespace {

// ICU's identifier buffers: ULOC_FULLNAME_CAPACITY (157) holds any identifier that the platform
// accepts; longer input is refused rather than truncated.
constexpr int32_t kCapacity = ULOC_FULLNAME_CAPACITY + ULOC_KEYWORD_AND_VALUES_CAPACITY;

std::optional<std::string> bounded(std::string_view text) {
  if (text.size() >= static_cast<size_t>(kCapacity)) return std::nullopt;
  return std::string(text);
}

std::vector<std::string> sortedList(const char* const* list) {
  // Sized once: ICU's language list has several hundred codes, and growing the vector step by
  // step would touch twice its memory (pages of a short-lived process's heap).
  size_t count = 0;
  while (list != nullptr && list[count] != nullptr) ++count;
  std::vector<std::string> out;
  out.reserve(count);
  for (; list != nullptr && *list != nullptr; ++list) out.emplace_back(*list);
  // ICU hands its lists over in order already: a look at each neighbouring pair instead of a sort
  // of several hundred strings (a tenth of a push's instructions).
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool listed(const char* const* list, std::string_view code) {
  for (; list != nullptr && *list != nullptr; ++list)
    if (code == *list) return true;
  return false;
}

template <class Getter>
std::string part(const std::string& identifier, Getter getter) {
  char buffer[kCapacity];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = getter(identifier.c_str(), buffer, kCapacity, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

bool allLetters(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
}

std::string utf8(const UChar* text, int32_t length) {
  std::string out(static_cast<size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, text, length, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace

const std::vector<std::string>& isoLanguageCodes() {
  static const auto* codes = new std::vector<std::string>(sortedList(uloc_getISOLanguages()));
  return *codes;
}

const std::vector<std::string>& isoCountryCodes() {
  static const auto* codes = new std::vector<std::string>(sortedList(uloc_getISOCountries()));
  return *codes;
}

bool isISOLanguageCode(std::string_view code) { return listed(uloc_getISOLanguages(), code); }

bool isISOCountryCode(std::string_view code) { return listed(uloc_getISOCountries(), code); }

std::optional<LocaleComponents> componentsFromLocaleIdentifier(std::string_view identifier) {
  auto id = bounded(identifier);
  if (!id || id->empty()) return std::nullopt;
  LocaleComponents out;
  out.language = part(*id, uloc_getLanguage);
  if (out.language.size() < 2 || out.language.size() > 3 || !allLetters(out.language)) return std::nullopt;
  out.script = part(*id, uloc_getScript);
  out.country = part(*id, uloc_getCountry);
  return out;
}

std::string canonicalLocaleIdentifier(std::string_view identifier) {
  auto id = bounded(identifier);
  if (!id || id->empty()) return {};
  return part(*id, uloc_canonicalize);
}

std::optional<std::string> keywordValue(std::string_view identifier, std::string_view key) {
  auto id = bounded(identifier);
  auto k = bounded(key);
  if (!id || !k) return std::nullopt;
  char buffer[kCapacity];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uloc_getKeywordValue(id->c_str(), k->c_str(), buffer, kCapacity, &status);
  if (U_FAILURE(status) || n <= 0 || n >= kCapacity) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

std::string settingKeyword(std::string_view identifier, std::string_view key, std::string_view value) {
  auto id = bounded(identifier);
  auto k = bounded(key);
  auto v = bounded(value);
  if (!id || !k || !v) return std::string(identifier);
  char buffer[kCapacity];
  std::copy(id->begin(), id->end(), buffer);
  buffer[id->size()] = '\0';
  UErrorCode status = U_ZERO_ERROR;
  uloc_setKeywordValue(k->c_str(), v->empty() ? nullptr : v->c_str(), buffer, kCapacity, &status);
  if (U_FAILURE(status)) return std::string(identifier);
  return std::string(buffer);
}

std::string calendarIdentifier(std::string_view identifier) {
  if (auto set = keywordValue(identifier, "calendar")) return *set;
  // The region's preferred calendar, read where ICU's own calendar lookup reads it (the first of
  // the region's calendars in the supplemental data, the world's "001" for a region without an
  // entry). No calendar is made for the answer: ICU's calendar API links every calendar system,
  // time zone and their tables into a program that otherwise never shows a date.
  std::string canonical = canonicalLocaleIdentifier(identifier);
  if (canonical.empty() && !identifier.empty()) return "gregorian";
  UErrorCode status = U_ZERO_ERROR;
  char region[ULOC_COUNTRY_CAPACITY] = {};
  ulocimp_getRegionForSupplementalData(canonical.c_str(), true, region, sizeof region, &status);
  if (U_FAILURE(status)) return "gregorian";
  UResourceBundle* preferences = ures_openDirect(nullptr, "supplementalData", &status);
  ures_getByKey(preferences, "calendarPreferenceData", preferences, &status);
  UResourceBundle* order = ures_getByKey(preferences, region, nullptr, &status);
  if (status == U_MISSING_RESOURCE_ERROR) {
    status = U_ZERO_ERROR;
    order = ures_getByKey(preferences, "001", order, &status);
  }
  std::string out = "gregorian";
  int32_t length = 0;
  const UChar* first = U_SUCCESS(status) ? ures_getStringByIndex(order, 0, &length, &status) : nullptr;
  if (U_SUCCESS(status) && first != nullptr && length > 0) {
    std::string type(static_cast<size_t>(length), '\0');
    u_UCharsToChars(first, type.data(), length);
    out = std::move(type);
  }
  ures_close(order);
  ures_close(preferences);
  return out;
}

std::optional<std::string> displayName(std::string_view identifier, std::string_view inLocale) {
  auto id = bounded(identifier);
  auto in = bounded(inLocale);
  if (!id || !in || id->empty()) return std::nullopt;
  UChar buffer[512];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uloc_getDisplayName(id->c_str(), in->c_str(), buffer, 512, &status);
  if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || n <= 0 || n >= 512) return std::nullopt;
  std::string out = utf8(buffer, n);
  if (out.empty()) return std::nullopt;
  return out;
}

Locale::Locale(std::string identifier) : identifier_(std::move(identifier)) {
  if (auto parts = componentsFromLocaleIdentifier(identifier_)) parts_ = std::move(*parts);
}

std::string Locale::languageCode() const { return parts_.language; }

std::optional<std::string> Locale::scriptCode() const {
  if (parts_.script.empty()) return std::nullopt;
  return parts_.script;
}

std::optional<std::string> Locale::countryCode() const {
  if (parts_.country.empty()) return std::nullopt;
  return parts_.country;
}

std::string Locale::calendarIdentifier() const { return locale::calendarIdentifier(identifier_); }

LocaleRef currentLocale() { return std::make_shared<const Locale>(platform::Locale::currentLocaleIdentifier()); }

std::vector<std::string> preferredLanguages() { return platform::Locale::preferredLanguages(); }

void setCurrentLocaleIdentifier(std::optional<std::string> identifier) {
  platform::Locale::setCurrentLocaleIdentifier(std::move(identifier));
  platform::NotificationCenter::defaultCenter().post(kCurrentLocaleDidChangeNotification);
}

void setPreferredLanguages(std::optional<std::vector<std::string>> languages) {
  platform::Locale::setPreferredLanguages(std::move(languages));
  platform::NotificationCenter::defaultCenter().post(kCurrentLocaleDidChangeNotification);
}

}  // namespace platform::locale
