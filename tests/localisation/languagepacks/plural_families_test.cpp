// Plural categories: every integer sample of CLDR 41's plural rules for the languages the
// families list, the places where this system deliberately answers otherwise, and the cases a
// language pack meets (country suffixes, "pt_PT", negative counts, unknown languages).
#include "localisation/languagepacks/plural_families.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace v = halvern::i18n::variations;

namespace {

// The languages the families list (every language a language pack may name), as CLDR knows them.
const std::set<std::string> kFamilyLanguages = [] {
  std::istringstream in(
      "id ig ja jv km ko lo ms qz th vi wo yo zh tt ay am as bn fa gu hi kn mr zu ff fr hy qk pt si "
      "ak ln mg ns pa ti cx fv su mi tg bp tz ca de en et fi fy gl it nl sc sv sw ur yi af az bg cb "
      "ck el em eo es eu fn fo ha hu ka kk ks ku ky lg ml mn nb nd ne nh nn nr ny om or ps rm sn so "
      "sq ss st sy ta te tk tn tr ts uz ve xh da co gn gx ht la li qc rn rw zz is mk qu tl lv tq iu "
      "se sa ik ro qr bs hr sr sl qb qs he cs sk pl sz be ru uk lt mt br ga ar cy");
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}();

// Where this system's families differ from CLDR 41 on purpose: (locale, count) → its category.
const std::map<std::pair<std::string, int32_t>, std::string> kDeliberateDifferences = {
    {{"es", 1000000}, "other"}, {{"fr", 1000000}, "other"}, {{"it", 1000000}, "other"},
    {{"pt", 1000000}, "other"}, {{"pt_PT", 1000000}, "other"}, {{"mr", 0}, "one"},
    {{"su", 0}, "one"},
    {{"su", 1}, "one"},
};

struct Sample {
  std::string locale, category;
  int32_t count;
};

// The "@integer" samples of plurals.xml: "a~b" ranges expanded; "…" and compact forms ("1c6")
// skipped.
std::vector<Sample> cldrSamples() {
  std::ifstream file(KV_CLDR_PLURALS_XML);
  std::stringstream buffer;
  buffer << file.rdbuf();
  const std::string xml = buffer.str();
  std::vector<Sample> out;
  size_t pos = 0;
  while ((pos = xml.find("<pluralRules locales=\"", pos)) != std::string::npos) {
    pos += 22;
    std::istringstream locales(xml.substr(pos, xml.find('"', pos) - pos));
    const size_t end = xml.find("</pluralRules>", pos);
    std::vector<std::pair<std::string, std::string>> rules;  // category, integer samples
    for (size_t r = xml.find("<pluralRule count=\"", pos); r < end; r = xml.find("<pluralRule count=\"", r)) {
      r += 19;
      std::string category = xml.substr(r, xml.find('"', r) - r);
      size_t close = xml.find("</pluralRule>", r);
      std::string body = xml.substr(r, close - r);
      size_t at = body.find("@integer");
      if (at == std::string::npos) continue;
      std::string samples = body.substr(at + 8, body.find("@decimal") == std::string::npos
                                                    ? std::string::npos
                                                    : body.find("@decimal") - at - 8);
      rules.emplace_back(category, samples);
    }
    for (std::string locale; locales >> locale;) {
      if (!kFamilyLanguages.count(locale.substr(0, locale.find('_'))) && locale != "pt_PT") continue;
      for (const auto& [category, samples] : rules) {
        std::istringstream items(samples);
        for (std::string item; std::getline(items, item, ',');) {
          item.erase(0, item.find_first_not_of(' '));
          item.erase(item.find_last_not_of(' ') + 1);
          if (item.empty() || item.find('c') != std::string::npos || item.find("\xE2\x80\xA6") != std::string::npos)
            continue;
          size_t tilde = item.find('~');
          long long lo = std::stoll(item.substr(0, tilde));
          long long hi = tilde == std::string::npos ? lo : std::stoll(item.substr(tilde + 1));
          for (long long n = lo; n <= hi; ++n) out.push_back({locale, category, static_cast<int32_t>(n)});
        }
      }
    }
    pos = end;
  }
  return out;
}

std::string categoryOf(const std::string& locale, int32_t n) {
  return std::string(v::pluralCategoryName(v::pluralRuleForLocale(locale)->category(n)));
}

TEST(PluralFamilies, EveryIntegerSampleOfCLDRMapsToItsCategory) {
  const std::vector<Sample> samples = cldrSamples();
  ASSERT_GT(samples.size(), 2000u) << "plurals.xml missing or unreadable: " << KV_CLDR_PLURALS_XML;
  std::set<std::string> locales;
  std::set<std::pair<std::string, int32_t>> differencesSeen;
  for (const Sample& s : samples) {
    locales.insert(s.locale);
    std::string expected = s.category;
    if (auto it = kDeliberateDifferences.find({s.locale, s.count}); it != kDeliberateDifferences.end()) {
      expected = it->second;
      differencesSeen.insert(it->first);
    }
    EXPECT_EQ(categoryOf(s.locale, s.count), expected) << s.locale << " " << s.count;
  }
  EXPECT_GT(locales.size(), 100u);
  // Every listed difference is one CLDR really has, so the list cannot hide a real fault.
  EXPECT_EQ(differencesSeen.size(), kDeliberateDifferences.size());
}

TEST(PluralFamilies, CasesALanguagePackMeets) {
  struct Case {
    const char* locale;
    int32_t count;
    const char* category;
  };
  const Case cases[] = {
      {"ar_AR", 0, "zero"},   {"ar_AR", 1, "one"},    {"ar_AR", 2, "two"},     {"ar_AR", 5, "few"},
      {"ar_AR", 11, "many"},  {"ar_AR", 100, "other"}, {"ru_RU", 1, "one"},    {"ru_RU", 3, "few"},
      {"ru_RU", 5, "many"},   {"ru_RU", 11, "many"},  {"ru_RU", 21, "one"},    {"pt_BR", 0, "one"},
      {"pt_PT", 0, "other"},  {"pt_PT", 1, "one"},    {"ro", 101, "few"},      {"ro_RO", 0, "few"},
      // Negative counts: signed remainders, and rules compared unsigned treat them as large.
      {"hi_IN", -1, "other"}, {"cy", -1, "other"},    {"cy", -6, "other"},     {"ar", -1, "other"},
      {"ar", -3, "other"},    {"ru", -1, "many"},     {"ru", -21, "many"},     {"is", -1, "other"},
      {"lv", -10, "zero"},    {"lv", -1, "other"},    {"he", -20, "many"},    {"ga", -3, "other"},
      {"tl", -4, "one"},      {"tl", 4, "other"},     {"tl", 14, "other"},     {"tz", -11, "other"},
      {"ru", INT32_MIN, "many"}, {"en", INT32_MAX, "other"}, {"br", 2000000, "many"},
      // Languages on no row, and locale strings that are not locales, read as "other".
      {"xx_YY", 1, "other"},  {"", 1, "other"},       {"EN", 1, "other"},     {"pt-PT", 0, "other"},
      {"ptx", 1, "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(categoryOf(c.locale, c.count), c.category) << c.locale << " " << c.count;
}

TEST(PluralFamilies, FamiliesByLocale) {
  EXPECT_NE(dynamic_cast<v::IntlCLDRNumberType05*>(v::pluralRuleForLocale("pt_PT").get()), nullptr);
  EXPECT_NE(dynamic_cast<v::IntlCLDRNumberType04*>(v::pluralRuleForLocale("pt_BR").get()), nullptr);
  EXPECT_NE(dynamic_cast<v::IntlCLDRNumberType30*>(v::pluralRuleForLocale("uk_UA").get()), nullptr);
  EXPECT_NE(dynamic_cast<v::IntlCLDRNumberType01*>(v::pluralRuleForLocale("kv_HA").get()), nullptr);
  EXPECT_NE(dynamic_cast<v::IntlCLDRNumberType13*>(v::pluralRuleForLocale("tl_PH").get()), nullptr);
}

}  // namespace
