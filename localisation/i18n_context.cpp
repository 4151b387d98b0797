// The locale context; contract in i18n_context.h.
#include "localisation/i18n_context.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "foundation/process_environment.h"
#include "localisation/localization_bundles.h"
#include "platform/app/bundle.h"
#include "platform/app/containing_app_bundle.h"
#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/sync.h"
#include "platform/objects/text_trim.h"
#include "registry/socket_records.h"

using platform::Ref;
using platform::locale::LocaleRef;

namespace {

// The forward table, keyed by exact Apple identifier. Several keys may share one KV locale, as
// "fil" and "tl" both give "tl_PH", so it cannot simply be inverted; `kvToApple` settles what the
// way back gives. The map is allocated once and never deleted, so references into it stay valid
// until the process ends.
const std::map<std::string, std::string>& appleToKV() {
  static const auto* table = new std::map<std::string, std::string>{
      {"af", "af_ZA"},      {"ar", "ar_AR"},      {"bg", "bg_BG"},         {"cs", "cs_CZ"},      {"da", "da_DK"},
      {"de", "de_DE"},      {"el", "el_GR"},      {"en-GB", "en_GB"},      {"en", "en_US"},      {"en-CX", "en_XA"},
      {"es-ES", "es_ES"},   {"es", "es_LA"},      {"fa", "fa_IR"},         {"zu", "kv_HA"},      {"fi", "fi_FI"},
      {"fr-CA", "fr_CA"},   {"fr", "fr_FR"},      {"he", "he_IL"},         {"hi", "hi_IN"},      {"hr", "hr_HR"},
      {"hu", "hu_HU"},      {"id", "id_ID"},      {"it", "it_IT"},         {"ja", "ja_JP"},      {"ko", "ko_KR"},
      {"ms", "ms_MY"},      {"nb", "nb_NO"},      {"nl", "nl_NL"},         {"pl", "pl_PL"},      {"pt", "pt_BR"},
      {"pt-PT", "pt_PT"},   {"ro", "ro_RO"},      {"ru", "ru_RU"},         {"sk", "sk_SK"},      {"sr", "sr_RS"},
      {"sv", "sv_SE"},      {"th", "th_TH"},      {"fil", "tl_PH"},        {"tl", "tl_PH"},      {"tr", "tr_TR"},
      {"uk", "uk_UA"},      {"vi", "vi_VN"},      {"zh", "zh_CN"},         {"zh-CN", "zh_CN"},   {"zh-Hans", "zh_CN"},
      {"zh-HK", "zh_HK"},   {"zh-Hant-HK", "zh_HK"}, {"zh-Hant", "zh_TW"}, {"zh-TW", "zh_TW"},
  };
  return *table;
}

// The reverse grouping, each list in the order the tables give it.
const std::map<std::string, std::vector<std::string>>& kvToApple() {
  static const auto* table = [] {
    // These lists are written by hand because their order matters: `testOverrideContext` falls
    // back to the front entry when the app supports none of them. The sorted keys of `appleToKV`
    // would, for example, put "zh-TW" and "zh-Hant" in an order set by character codes, not by
    // preference.
    auto* out = new std::map<std::string, std::vector<std::string>>{
        {"tl_PH", {"fil", "tl"}},
        {"zh_CN", {"zh", "zh-CN", "zh-Hans"}},
        {"zh_HK", {"zh-HK"}},
        {"zh_TW", {"zh-Hant", "zh-TW"}},
    };
    // Fills in just the KV locales without a hand-written list, each with a single Apple language.
    // If a new pair in `appleToKV` shares its KV locale with another, it needs a list above,
    // otherwise the first key in map order is the one kept.
    for (const auto& [apple, kv] : appleToKV())
      if (!out->count(kv)) (*out)[kv] = {apple};
    return out;
  }();
  return *table;
}

// Regions for KV locales whose suffix must not be read as a country. The "LA" of "es_LA" is the
// ISO code of Laos, so `computePlatformLocale` asks this table before it looks at the suffix, and
// gets "419" (Latin America).
std::optional<std::string> nonISORegionOfKVLocale(const std::string& kvLocale) {
  static const std::map<std::string, std::string> table{
      {"es_LA", "419"}, {"ar_AR", "001"}, {"eo_EO", "001"}, {"ja_KS", "JP"}};
  auto it = table.find(kvLocale);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool isISOLanguage(const std::string& code) {
  return code == "tl" || platform::locale::isISOLanguageCode(code);
}

// "001" (the world) and "419" (Latin America) are UN area codes, not ISO countries, so the
// platform check alone is not relied on for them.
bool isISORegion(const std::string& code) {
  return code == "001" || code == "419" || platform::locale::isISOCountryCode(code);
}

// Folds empty text into "absent", so the rest of the class tests a code with a plain `if` and
// `isEqual` sees no difference between the two.
KORUI18NContext::Code normalised(KORUI18NContext::Code code) {
  if (code && code->empty()) return std::nullopt;
  return code;
}

// Joins the present codes with hyphens: zh + Hant + HK gives "zh-Hant-HK", pt + BR gives "pt-BR".
// Without a language the script and region are dropped as well and the result is "en".
std::string identifierFrom(const KORUI18NContext::Code& l, const KORUI18NContext::Code& s,
                           const KORUI18NContext::Code& r) {
  if (!l) return "en";  // the default context's identifier
  if (s && r) return *l + "-" + *s + "-" + *r;
  if (s) return *l + "-" + *s;
  if (r) return *l + "-" + *r;
  return *l;
}

// "zh" with a region but no script: Simplified for mainland China, Traditional elsewhere.
KORUI18NContext::Code inferredScript(const KORUI18NContext::Code& l, const KORUI18NContext::Code& s,
                                     const KORUI18NContext::Code& r) {
  // A script already given is kept, and "zh" without a region stays without a script.
  if (!s && l && *l == "zh" && r) return std::string(*r == "CN" ? "Hans" : "Hant");
  return s;
}

// The underscore form that platform locales are built from, as opposed to the hyphens of
// `identifierFrom`: es + 419 gives "es_419", zh + Hans + CN gives "zh_Hans_CN".
std::string localeIdentifierFrom(const std::string& l, const KORUI18NContext::Code& s, const KORUI18NContext::Code& r) {
  std::string out = l;
  if (s) out += "_" + *s;
  if (r) out += "_" + *r;
  return out;
}

// Process-wide state, under one global mutex.
struct Globals {
  platform::RecursiveMutex mutex;
  Ref<KORUI18NContext> defaultContext KV_GUARDED_BY(mutex);
  Ref<KORUI18NContext> preferred KV_GUARDED_BY(mutex);
  Ref<KORUI18NContext> device KV_GUARDED_BY(mutex);
  Ref<KORUI18NContext> current KV_GUARDED_BY(mutex);
  // Tells "not read yet" from "read, and there was no value", which `previous` alone cannot
  // express.
  bool previousRead KV_GUARDED_BY(mutex) = false;
  std::optional<std::string> previous KV_GUARDED_BY(mutex);
  // For this and the two lists below, nullopt means not worked out yet, while an empty list is a
  // valid result that is not computed again.
  std::optional<std::vector<std::string>> appLocalizations KV_GUARDED_BY(mutex);
  std::optional<std::vector<std::string>> supportedKVLocales KV_GUARDED_BY(mutex);
  std::optional<std::vector<std::string>> pseudoLocales KV_GUARDED_BY(mutex);
  // Unlike the contexts above, the override is an input and not a derived value, so a locale
  // change leaves it in place.
  Ref<KORUI18NContext> languageOverride KV_GUARDED_BY(mutex);
  uint64_t generation KV_GUARDED_BY(mutex) = 0;  // advanced whenever the process-wide contexts are cleared
};

Globals& globals() {
  static auto* g = new Globals;
  return *g;
}

// Drops the contexts that depend on the system's locale or preferences. The default context, the
// app's localisation lists and the previous preferred language stay. Advancing the generation
// keeps a `currentContext` call already under way from caching a result that began before the
// change.
void clearProcessContexts() {
  Globals& g = globals();
  {
    platform::MutexLock lock(g.mutex);
    g.preferred = nullptr;
    g.device = nullptr;
    g.current = nullptr;
    ++g.generation;
  }
  // Posted once the lock is released, so observers that ask for a context do not run under the
  // global mutex.
  platform::NotificationCenter::defaultCenter().post(kKORUI18NContextSourceDidChangeNotification);
}

// Registers the locale observer once per process. Each getter of a process-wide context calls this
// before it touches the cache, so nothing is cached without an observer in place to clear it.
void classInitialize() {
  static platform::dispatch::OnceFlag once;
  platform::dispatch::once(once, [] {
    (void)platform::NotificationCenter::defaultCenter().addObserver(
        platform::locale::kCurrentLocaleDidChangeNotification, nullptr, nullptr,
        [](const platform::Notification&) { clearProcessContexts(); });
  });
}

// The test override: a KV locale string such as "fr_FR" from the end-to-end environment, turned
// into a context through its Apple languages (one the app supports first).
Ref<KORUI18NContext> testOverrideContext() {
  auto value = foundation::KVE2EFeatureOverride("LOCALE_OVERRIDE");
  if (!value || value->utf8().empty()) return nullptr;
  std::vector<std::string> languages = KORUI18NContext::appleLanguagesForKVLocale(value->utf8());
  if (languages.empty()) return nullptr;
  const auto& supported = KORUI18NContext::appLocalizations();
  // Starts with the first candidate and swaps it for the first one the app ships. "tl_PH" gives
  // "fil" then "tl": an app with just "tl" gets "tl"; an app with neither keeps "fil", which the
  // support check at the end then rejects.
  std::string chosen = languages.front();
  for (const std::string& language : languages) {
    if (std::binary_search(supported.begin(), supported.end(), language)) {
      chosen = language;
      break;
    }
  }
  auto context = KORUI18NContext::contextWithLocaleIdentifier(chosen);
  return context && context->isLanguageSupportedByApp() ? context : nullptr;
}

// The first record with a function decides, even when that function returns null; later records
// are not asked. Records whose index is -1 are passed over.
Ref<KORUI18NContext> pluginOverrideContext() {
  for (const FunctionRecord& record : socketRecords<FunctionRecord>(0x420DBD84)) {
    if (record.function == -1) continue;
    return XPluginsInvokeFunctionIndex<Ref<KORUI18NContext>()>(record.function);
  }
  return nullptr;
}

}  // namespace

KORUI18NContext::KORUI18NContext(Private, Code language, Code script, Code region, uint32_t flags, LocaleRef presetLocale)
    : flags_(flags),
      language_(normalised(std::move(language))),
      script_(normalised(std::move(script))),
      region_(normalised(std::move(region))),
      presetLocale_(std::move(presetLocale)) {
  // Set in the body because `isISOCompliant_` is declared before the codes, and members are
  // initialised in declaration order: an initialiser would read the codes before they exist. An
  // absent code counts as compliant, and the script is not checked.
  isISOCompliant_ = (!language_ || isISOLanguage(*language_)) && (!region_ || isISORegion(*region_));
}

// Works a value out at most once for the life of the context. The mutex has to be recursive
// because one computation may need another value of the same context, as `kvLocaleString` needs
// `languageIdentifier`. The returned reference points into the context and is valid as long as the
// context is.
template <class T, class F>
const T& KORUI18NContext::computeOnce(Computed<T>& slot, F&& compute) const {
  if (slot.done.load(std::memory_order_acquire)) return slot.value;
  platform::MutexLock lock(mutex_);
  // Another thread may have filled the slot while this one waited. A relaxed load is enough here,
  // since the mutex already orders it after that thread's writes.
  if (!slot.done.load(std::memory_order_relaxed)) {
    slot.value = compute();
    slot.done.store(true, std::memory_order_release);
  }
  return slot.value;
}

Ref<KORUI18NContext> KORUI18NContext::make(Code languageCode, Code scriptCode, Code regionCode) {
  languageCode = normalised(std::move(languageCode));
  scriptCode = normalised(std::move(scriptCode));
  regionCode = normalised(std::move(regionCode));
  // Tested after normalising, so "en" with an empty script or region also gives the shared object.
  // An absent language does not: it yields a separate context whose identifier reads "en" but
  // which is not flagged as the default. `defaultContext` takes the global mutex, so this may run
  // under a context's lock.
  if (languageCode && *languageCode == "en" && !scriptCode && !regionCode) return defaultContext();
  return std::make_shared<KORUI18NContext>(Private{}, std::move(languageCode), std::move(scriptCode),
                                           std::move(regionCode), 0u, nullptr);
}

Ref<KORUI18NContext> KORUI18NContext::contextWithLocaleIdentifier(const std::string& identifier) {
  if (auto parts = platform::locale::componentsFromLocaleIdentifier(identifier))
    return make(parts->language, parts->script, parts->country);
  platform::locale::Locale locale(identifier);
  return make(locale.languageCode(), locale.scriptCode(), regionOfLocale(locale));
}

Ref<KORUI18NContext> KORUI18NContext::defaultContext() {
  classInitialize();
  Globals& g = globals();
  platform::MutexLock lock(g.mutex);
  // The one place that sets `kIsDefault`. The object is kept until `resetForTesting`, since
  // nothing in it depends on the system's locale.
  if (!g.defaultContext)
    g.defaultContext = std::make_shared<KORUI18NContext>(Private{}, std::string("en"), std::nullopt, std::nullopt,
                                                         kIsDefault, nullptr);
  return g.defaultContext;
}

Ref<KORUI18NContext> KORUI18NContext::preferredLocalizationContext() {
  classInitialize();
  Globals& g = globals();
  {
    platform::MutexLock lock(g.mutex);
    if (g.preferred) return g.preferred;
  }
  // The candidate and its identifier are worked out before the global lock is taken (the
  // identifier takes the context's own lock).
  Ref<KORUI18NContext> context;
  if (auto app = platform::containingAppBundle()) {
    auto preferred = app->preferredLocalizations();
    if (!preferred.empty()) context = contextWithLocaleIdentifier(preferred.front());
  }
  if (!context) context = defaultContext();
  const std::string identifier = context->languageIdentifier();
  platform::MutexLock lock(g.mutex);
  // A second thread may have got here first; its context is then returned and the stored
  // preference is not written again.
  if (g.preferred) return g.preferred;
  auto defaults = platform::UserDefaults::standard();
  if (!g.previousRead) {  // read before this launch's value replaces it
    g.previousRead = true;
    if (auto previous = defaults->stringForKey(kKORUI18NContextPreviousPreferredLanguageKey))
      g.previous = previous->utf8();
  }
  // Reading the old value and writing the new one happen under one lock, so no other caller of
  // this method can slip its own write in between. After a locale change the key is written again,
  // but `previous` keeps what was found before the first write.
  defaults->setObject(platform::str(identifier), kKORUI18NContextPreviousPreferredLanguageKey);
  g.preferred = context;
  return context;
}

std::optional<std::string> KORUI18NContext::previousPreferredLanguageIdentifier() {
  (void)preferredLocalizationContext();
  Globals& g = globals();
  platform::MutexLock lock(g.mutex);
  return g.previous;
}

Ref<KORUI18NContext> KORUI18NContext::deviceContext() {
  classInitialize();
  Globals& g = globals();
  platform::MutexLock lock(g.mutex);
  if (!g.device) {
    // The locale is captured as the preset, so `platformLocale` returns it directly.
    // `computePlatformLocale` relies on this when it asks the device context for its locale: no
    // computation runs there that could lead back to itself.
    LocaleRef current = platform::locale::currentLocale();
    std::string language = current->languageCode();
    g.device = std::make_shared<KORUI18NContext>(
        Private{}, language.empty() ? std::optional<std::string>() : language, current->scriptCode(),
        regionOfLocale(*current), kIsDevice | kHasPresetLocale, current);
  }
  return g.device;
}

// Tries the sources in turn: the test override (under tests), the plug-in override, then the
// preferred localisation. An override in a language the app does not ship is ignored: "fr" in an
// app with just "de" and "en" falls through to the preferred context.
Ref<KORUI18NContext> KORUI18NContext::currentContext() {
  classInitialize();
  Globals& g = globals();
  uint64_t generation = 0;
  {
    platform::MutexLock lock(g.mutex);
    if (g.current) return g.current;
    generation = g.generation;
  }
  // Worked out without the global lock: the override plug-in and the support checks take the
  // candidate contexts' own locks, which other threads may hold while they wait for the global
  // one. A locale change meanwhile (a new generation) leaves the result uncached.
  Ref<KORUI18NContext> context;
  if (foundation::KVIsRunningTests()) context = testOverrideContext();
  if (!context) {
    if (auto override = pluginOverrideContext()) {
      if (override->isDefaultContext())
        context = defaultContext();
      else if (override->isLanguageSupportedByApp())
        context = make(override->languageCode(), override->scriptCode(), override->languageRegionCode());
    }
  }
  if (!context) context = preferredLocalizationContext();
  platform::MutexLock lock(g.mutex);
  // The contexts were cleared while this one was being worked out. The caller still gets a usable
  // answer, but the next call starts afresh.
  if (g.generation != generation) return context;
  // The first thread to store wins and the others return its object.
  // `allDerivativeLanguageIdentifiers` recognises the current context by its address, so all
  // callers need the same one.
  if (!g.current) g.current = context;
  return g.current;
}

Ref<KORUI18NContext> KORUI18NContext::contextByApplyingLanguageOverride(Code languageCode, Code scriptCode,
                                                                        Code regionCode) const {
  // Needs the receiver to be owned by a shared pointer, which `make` and the process-wide getters
  // see to; a context built on the stack would throw here.
  auto self = std::static_pointer_cast<KORUI18NContext>(std::const_pointer_cast<Object>(shared_from_this()));
  // `normalised` takes its argument by value, so this tests a copy and `languageCode` is still
  // intact for the move below.
  if (!normalised(languageCode)) return self;
  auto context = make(std::move(languageCode), std::move(scriptCode), std::move(regionCode));
  // Keeps an app from leaving a language it ships for one it does not. With "en" and "de" shipped,
  // an "en" receiver accepts "de" but returns itself for "fr"; a receiver the app does not ship
  // accepts either.
  if (!isLanguageSupportedByApp() || context->isLanguageSupportedByApp()) return context;
  return self;
}

std::string KORUI18NContext::languageIdentifier() const {
  return computeOnce(identifier_, [&] { return identifierFrom(language_, script_, region_); });
}

std::optional<std::string> KORUI18NContext::kvLocaleString() const {
  return computeOnce(kvLocale_, [&]() -> std::optional<std::string> {
    // The default context has a language, so this goes one level deep and ends at "en_US". It
    // takes the global mutex while this context's lock is held, which is the permitted order; the
    // reverse could deadlock.
    if (!language_) return defaultContext()->kvLocaleString();
    // Keys go from most to least specific and the first hit wins. zh-Hant-HK is found at once as
    // "zh_HK"; pt-AO is not in the table, so "pt" answers with "pt_BR".
    std::vector<std::string> keys;
    if (region_) keys.push_back(languageIdentifier());
    if (script_) keys.push_back(*language_ + "-" + *script_);
    keys.push_back(*language_);
    for (const std::string& key : keys)
      if (auto kv = kvLocaleForAppleLanguage(key)) return kv;
    return std::nullopt;
  });
}

std::vector<std::string> KORUI18NContext::allDerivativeLanguageIdentifiers(bool includeDefault) const {
  // The process-wide contexts are fetched before this context's lock is taken, so no thread
  // holds a context's lock while it waits for the global one.
  Ref<KORUI18NContext> current, preferred;
  if (!derivatives_.done.load(std::memory_order_acquire)) {
    current = currentContext();
    preferred = preferredLocalizationContext();
  }
  // The list is fixed at the first call, including whether this context was the current one then;
  // becoming current later does not change it.
  const std::vector<std::string>& list = computeOnce(derivatives_, [&] {
    std::vector<std::string> out;
    // When an override makes the current context differ from the preferred one, the preferred
    // languages follow as fallbacks. Current "fr" with preferred "pt-BR" gives "fr", "pt-BR",
    // "pt". The current context adds just its full identifier here, not its shorter forms.
    if (current.get() == this && !current->isEqual(*preferred)) {
      out.push_back(languageIdentifier());
      for (std::string& id : preferred->allDerivativeLanguageIdentifiers(false)) out.push_back(std::move(id));
    } else if (language_) {
      // The inferred script adds forms the codes alone lack: zh + HK gives "zh-Hant-HK",
      // "zh-Hant", "zh-HK", "zh".
      Code s = inferredScript(language_, script_, region_);
      const std::string& l = *language_;
      if (s && region_) out.push_back(l + "-" + *s + "-" + *region_);
      if (s) out.push_back(l + "-" + *s);
      if (region_) out.push_back(l + "-" + *region_);
      out.push_back(l);
    } else {
      out.push_back(languageIdentifier());
    }
    // Remembered in a flag so that later calls need not search the list. The flag is written
    // before `computeOnce` publishes the list, so whoever sees the list sees the flag too, in
    // spite of the relaxed order.
    if (std::find(out.begin(), out.end(), defaultContext()->languageIdentifier()) != out.end())
      derivedFlags_.fetch_or(kDerivativesContainDefault, std::memory_order_relaxed);
    return out;
  });
  if (!includeDefault || (derivedFlags_.load(std::memory_order_relaxed) & kDerivativesContainDefault)) return list;
  std::vector<std::string> out = list;
  out.push_back(defaultContext()->languageIdentifier());
  return out;
}

// An exact match on the full identifier, with no fallback: "pt-BR" is not supported by an app that
// lists just "pt".
bool KORUI18NContext::isLanguageSupportedByApp() const {
  return computeOnce(supported_, [&] {
    const auto& all = appLocalizations();
    return std::binary_search(all.begin(), all.end(), languageIdentifier());
  });
}

// The preset never changes after construction, so it is read without a lock.
LocaleRef KORUI18NContext::platformLocale() const {
  if (hasPresetLocale()) return presetLocale_;
  return computeOnce(locale_, [&] { return computePlatformLocale(); });
}

// Three cases: a pseudo language borrows the default context's locale; a language the app ships
// gets a locale of its own with a region filled in; any other language is combined with the
// device's script, region and calendar.
LocaleRef KORUI18NContext::computePlatformLocale() const {
  const auto& pseudo = pseudoLocaleLanguages();
  // The default context is excluded because it would otherwise delegate to itself without end.
  if (std::binary_search(pseudo.begin(), pseudo.end(), languageIdentifier()) && !isDefaultContext())
    return defaultContext()->platformLocale();
  std::string language = language_.value_or("en");
  if (!isDeviceContext() && isLanguageSupportedByApp()) {
    // The context's own region comes first, then the table of non-ISO regions, then the suffix of
    // the KV locale. "es" leads to "es_LA" and so to "es_419"; "fr" leads to "fr_FR" and keeps
    // "FR".
    Code region = region_;
    if (!region) {
      if (auto kv = kvLocaleString()) {
        region = nonISORegionOfKVLocale(*kv);
        if (!region) {
          // Without an underscore `rfind` gives npos, and npos + 1 wraps to 0, so `last` would be
          // the whole string; the `find` test below rules that case out.
          std::string last = kv->substr(kv->rfind('_') + 1);
          if (kv->find('_') != std::string::npos && isISORegion(last)) region = last;
        }
      }
    }
    return std::make_shared<const platform::locale::Locale>(
        localeIdentifierFrom(language, inferredScript(language_, script_, region_), region));
  }
  auto device = deviceContext();
  LocaleRef deviceLocale = device->platformLocale();
  std::string identifier = localeIdentifierFrom(language, deviceLocale->scriptCode(), device->languageRegionCode());
  // The device's region stays in the identifier and the context's own goes into the "rg" keyword,
  // in the form `regionOfLocale` reads back. For fr-CA on a device set to US, the identifier is
  // built from "fr" and "US" and "rg" becomes "cazzzz".
  if (region_ && region_ != device->languageRegionCode()) {
    identifier = platform::locale::settingKeyword(identifier, "rg", platform::asciiLowercase(*region_) + "zzzz");
  }
  identifier = platform::locale::canonicalLocaleIdentifier(identifier);
  // The new identifier carries the device's script and region but not its calendar, so the
  // calendar is added when the identifier would imply a different one.
  std::string deviceCalendar = deviceLocale->calendarIdentifier();
  if (platform::locale::calendarIdentifier(identifier) != deviceCalendar)
    identifier = platform::locale::settingKeyword(identifier, "calendar", deviceCalendar);
  return std::make_shared<const platform::locale::Locale>(identifier);
}

// Compares the codes alone. Flags and the preset locale are left out, so the device context equals
// an ordinary context with the same codes.
bool KORUI18NContext::isEqual(const platform::Object& other) const {
  auto* that = dynamic_cast<const KORUI18NContext*>(&other);
  return that != nullptr && language_ == that->language_ && script_ == that->script_ && region_ == that->region_;
}

// Agrees with `isEqual`, as equal codes give equal identifiers. The reverse does not hold: a
// context without a language and the default context both hash "en" yet are not equal, which a
// hash permits.
size_t KORUI18NContext::hash() const {
  uint64_t h = platform::String(languageIdentifier()).hash();
  return static_cast<size_t>((h + 0x53a3c687b1bc205aull) ^ 0x9e3779b97f4a7c15ull);
}

std::string KORUI18NContext::descriptionWithIndent(unsigned /*level*/) const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<KORUI18NContext: " + std::string(address) + "; languageIdentifier: '" + languageIdentifier() + "'>";
}

std::optional<std::string> KORUI18NContext::kvLocaleForAppleLanguage(const std::string& language) {
  auto it = appleToKV().find(language);
  if (it == appleToKV().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> KORUI18NContext::appleLanguagesForKVLocale(const std::string& kvLocale) {
  auto it = kvToApple().find(kvLocale);
  if (it == kvToApple().end()) return {};
  return it->second;
}

// Callers read the returned list after the lock is gone. That works because it is filled once and
// then left alone, locale changes included, until `resetForTesting`.
const std::vector<std::string>& KORUI18NContext::appLocalizations() {
  Globals& g = globals();
  platform::MutexLock lock(g.mutex);
  if (!g.appLocalizations) {
    std::vector<std::string> list;
    if (auto app = platform::containingAppBundle()) list = app->localizations();
    // Callers look entries up with `binary_search`, which needs this order.
    std::sort(list.begin(), list.end());
    g.appLocalizations = std::move(list);
  }
  return *g.appLocalizations;
}

const std::vector<std::string>& KORUI18NContext::pseudoLocaleLanguages() {
  const auto& supported = appLocalizations();
  auto isSupported = [&](const std::string& l) { return std::binary_search(supported.begin(), supported.end(), l); };
  Globals& g = globals();
  platform::MutexLock lock(g.mutex);
  if (!g.supportedKVLocales) {
    std::vector<std::string> kvs;
    for (const auto& [kv, apples] : kvToApple())
      if (std::any_of(apples.begin(), apples.end(), isSupported)) kvs.push_back(kv);
    std::sort(kvs.begin(), kvs.end());
    g.supportedKVLocales = std::move(kvs);
  }
  if (!g.pseudoLocales) {
    std::vector<std::string> out;
    for (const std::string& kv : *g.supportedKVLocales) {
      // `rfind` at position 0 is a prefix test. Of the locales in the tables "kv_HA" alone passes,
      // and its Apple language is "zu".
      if (kv.rfind("kv_", 0) != 0 && kv.rfind("kvt_", 0) != 0) continue;
      for (const std::string& apple : kvToApple().at(kv))
        if (isSupported(apple)) out.push_back(apple);
    }
    std::sort(out.begin(), out.end());
    g.pseudoLocales = std::move(out);
  }
  return *g.pseudoLocales;
}

std::optional<std::string> KORUI18NContext::regionOfLocale(const platform::locale::Locale& locale) {
  // An "rg" value of "gbzzzz" gives "GB" and outranks the locale's country. The length test
  // guarantees text before the "zzzz" and keeps the offset from wrapping below zero. Values with
  // another ending, such as a subdivision, are ignored and the country decides.
  if (auto rg = platform::locale::keywordValue(locale.localeIdentifier(), "rg");
      rg && rg->size() > 4 && rg->compare(rg->size() - 4, 4, "zzzz") == 0) {
    std::string region = rg->substr(0, 2);
    // `toupper` is undefined for negative values, hence the unsigned char.
    std::transform(region.begin(), region.end(), region.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return region;
  }
  if (auto country = locale.countryCode(); country && isISORegion(*country)) return country;
  return std::nullopt;
}

// Lists returned earlier by `appLocalizations` and `pseudoLocaleLanguages` are destroyed here, so
// no reference to them may be in use. The user defaults are not touched: the next preferred
// context finds the identifier written last and reports it as the previous one. No notification is
// posted.
void KORUI18NContext::resetForTesting() {
  Globals& g = globals();
  platform::MutexLock lock(g.mutex);
  g.defaultContext = g.preferred = g.device = g.current = g.languageOverride = nullptr;
  ++g.generation;
  g.previousRead = false;
  g.previous.reset();
  g.appLocalizations.reset();
  g.supportedKVLocales.reset();
  g.pseudoLocales.reset();
}

// Takes the locale's plain country code, whereas contexts made from a locale go through
// `regionOfLocale`; an "rg" override is therefore not consulted.
std::string koru_languageIdentifier(const platform::locale::Locale& locale) {
  std::string language = locale.languageCode();
  return identifierFrom(language.empty() ? std::nullopt : KORUI18NContext::Code(language), locale.scriptCode(),
                        locale.countryCode());
}

std::vector<std::string> koru_allDerivativeLanguageIdentifiers(const platform::locale::Locale& locale,
                                                               bool includeDefault) {
  auto current = KORUI18NContext::currentContext();
  // A context newly made from the same codes would be a different object from the current one, and
  // would miss the preferred languages that `allDerivativeLanguageIdentifiers` adds for the
  // current context alone.
  if (current->languageIdentifier() == koru_languageIdentifier(locale))
    return current->allDerivativeLanguageIdentifiers(includeDefault);
  std::string language = locale.languageCode();
  return KORUI18NContext::make(language, locale.scriptCode(), locale.countryCode())
      ->allDerivativeLanguageIdentifiers(includeDefault);
}

Ref<KORUI18NContext> KVLanguageOverrideContext() {
  Globals& g = globals();
  platform::MutexLock lock(g.mutex);
  return g.languageOverride;
}

void KVSetLanguageOverrideContext(Ref<KORUI18NContext> context) {
  Globals& g = globals();
  platform::MutexLock lock(g.mutex);
  g.languageOverride = std::move(context);
  g.current = nullptr;  // the current context is worked out again with the new override
  // Stops a `currentContext` call that began under the old override from caching its result. The
  // preferred and device contexts do not depend on the override and are kept.
  ++g.generation;
}

std::string KVLegacyStringKey(std::string_view text) {
  uint32_t h = 0;
  // Reading bytes as unsigned keeps those from 0x80 up, as in UTF-8 text, from being sign-extended
  // into a different hash. The additions wrap modulo 2^32 by design. Shipped strings are found by
  // this key, so any change to the steps makes the lookups miss.
  for (unsigned char byte : text) {
    h += byte;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return KVLegacyStringKeyForHash(h);
}

std::string KVLegacyStringKeyForHash(uint32_t hash) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  // Digits come out lowest first and are put in front: 62 gives "0", then "1", so "10"; 3843 gives
  // "ZZ". The test at the end lets 0 still produce one digit. A 32-bit value needs at most six.
  do {
    out.insert(out.begin(), kDigits[hash % 62]);
    hash /= 62;
  } while (hash != 0);
  return out;
}

Ref<platform::String> KVLanguageDisplayName(const Ref<platform::String>& identifier, const Ref<KORUI18NContext>& context) {
  if (!identifier) return nullptr;
  Ref<KORUI18NContext> in = context ? context : KORUI18NContext::currentContext();
  std::string id = identifier->utf8();
  if (id == "zh-Hant-HK") {
    // A legacy translated string: looked up in the app's strings for the context, English when
    // no translation is shipped.
    static constexpr const char* kEnglish = "Chinese (Traditional, Hong Kong)";
    // The key is the hash of the English text followed by "|"; without the bar it would be a
    // different key.
    std::string key = KVLegacyStringKey(std::string(kEnglish) + "|");
    if (auto bundle = KVCoreLocaleGetLocalizationBundleFromBundleGivenI18NContext(platform::Bundle::mainBundle(), in))
      return platform::str(bundle->localizedStringForKey(key, kEnglish));
    return platform::str(kEnglish);
  }
  if (id == "zu") return platform::str("KV Hash");
  // Names are asked for under "fil", the code that `kvToApple` also lists first for this language.
  if (id == "tl") id = "fil-PH";
  // "LA" stands for Latin America in the KV locales but for Laos in ISO codes, so "es-LA" is
  // looked up as "es_419".
  if (auto parts = platform::locale::componentsFromLocaleIdentifier(id); parts && parts->country == "LA")
    id = localeIdentifierFrom(parts->language, normalised(parts->script), std::string("419"));
  // The name is written in the language of the context's platform locale, not in the language
  // being named. Null when the platform has no name for it.
  if (auto name = platform::locale::displayName(id, in->platformLocale()->localeIdentifier())) return platform::str(*name);
  return nullptr;
}
