// The locale-code → language-identifier table; contract in locale_language_identifiers.h.
#include "analytics/locale_language_identifiers.h"

#include <initializer_list>
#include <memory>
#include <utility>

#include "foundation/ordered_dictionary.h"

namespace {

// Owns nothing: the code is a pointer to a literal and the list only views an array. Those arrays
// last as long as `kRows` because its rows are brace-initialised in place; a row built inside a
// function and returned would leave its list dangling.
struct Row {
  const char* code;
  std::initializer_list<const char*> identifiers;
};

// The order is the product's: "kv_HA" (the hash pseudo-locale) sits between "fa_IR" and "fi_FI",
// and within a row the identifiers keep their order ("fil" before "tl").
const Row kRows[] = {
    {"af_ZA", {"af"}},       {"ar_AR", {"ar"}},       {"bg_BG", {"bg"}},
    {"cs_CZ", {"cs"}},       {"da_DK", {"da"}},       {"de_DE", {"de"}},
    {"el_GR", {"el"}},       {"en_GB", {"en-GB"}},    {"en_US", {"en"}},
    {"en_XA", {"en-CX"}},    {"es_ES", {"es-ES"}},    {"es_LA", {"es"}},
    {"fa_IR", {"fa"}},       {"kv_HA", {"zu"}},       {"fi_FI", {"fi"}},
    {"fr_CA", {"fr-CA"}},    {"fr_FR", {"fr"}},       {"he_IL", {"he"}},
    {"hi_IN", {"hi"}},       {"hr_HR", {"hr"}},       {"hu_HU", {"hu"}},
    {"id_ID", {"id"}},       {"it_IT", {"it"}},       {"ja_JP", {"ja"}},
    {"ko_KR", {"ko"}},       {"ms_MY", {"ms"}},       {"nb_NO", {"nb"}},
    {"nl_NL", {"nl"}},       {"pl_PL", {"pl"}},       {"pt_BR", {"pt"}},
    {"pt_PT", {"pt-PT"}},    {"ro_RO", {"ro"}},       {"ru_RU", {"ru"}},
    {"sk_SK", {"sk"}},       {"sr_RS", {"sr"}},       {"sv_SE", {"sv"}},
    {"th_TH", {"th"}},       {"tl_PH", {"fil", "tl"}}, {"tr_TR", {"tr"}},
    {"uk_UA", {"uk"}},       {"vi_VN", {"vi"}},       {"zh_CN", {"zh", "zh-CN", "zh-Hans"}},
    {"zh_HK", {"zh-HK", "zh-Hant-HK"}},               {"zh_TW", {"zh-Hant", "zh-TW"}},
};

}  // namespace

const platform::Ref<platform::Dictionary>& KVLocaleLanguageIdentifiers() {
  // The initialiser runs once, even when several threads make the first call together. The pointer
  // is never deleted, so the returned reference stays valid while static objects are destroyed at
  // exit.
  static const auto* table = new platform::Ref<platform::Dictionary>([] {
    auto out = KORUMutableOrderedDictionary::dictionaryWithCapacity(std::size(kRows));
    for (const Row& row : kRows) {
      auto identifiers = std::make_shared<platform::MutableArray>();
      // Adding in list order keeps the row's order: "zh_CN" gets "zh" at index 0, "zh-CN" at 1 and
      // "zh-Hans" at 2.
      for (const char* identifier : row.identifiers) identifiers->addObject(platform::str(identifier));
      // Each code must have one row only, since a second would replace the first one's
      // identifiers.
      out->setObject(identifiers->copy(), row.code);
    }
    return platform::cast<platform::Dictionary>(out->copy());
  }());
  return *table;
}
