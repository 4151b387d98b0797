// The plural-rule families: the rules A to U over a signed 32-bit count, and which family each
// language gets. Remainders are C++'s (negative for negative counts), and the rules that compare
// "unsigned" look at the count's bits as an unsigned number, so negative counts fall outside.
#include "localisation/languagepacks/plural_families.h"

#include <array>
#include <string>

namespace halvern::i18n::variations {

namespace {

// Turns a locale into a rule object and a count into a category code. pluralRuleForLocale cuts the
// locale down to its language, finds that language's row in kFamilies and calls the row's factory;
// the object's category then forwards to one of the rule functions. Several families share a rule,
// so changing a rule function changes every family bound to it in the macro list. The rules hold
// no state and test their cases in order, so an early return shapes what later tests see.
constexpr bool in(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }
// Wraps a negative count to a huge value: -1 becomes 4294967295, so one upper bound such as u(n) <
// 2 also rejects negatives.
constexpr uint32_t u(int32_t n) { return static_cast<uint32_t>(n); }

int32_t ruleA(int32_t) { return kPluralOther; }
int32_t ruleB(int32_t n) { return u(n) < 2 ? kPluralOne : kPluralOther; }
// One covers 0, 1 and 11 to 99; 2 to 10 and everything from 100 up are other.
int32_t ruleC(int32_t n) { return (u(n) < 2 || (u(n) >= 11 && u(n) <= 99)) ? kPluralOne : kPluralOther; }
int32_t ruleD(int32_t n) { return n == 1 ? kPluralOne : kPluralOther; }
// The last digit decides, except for endings in 11: 21 and 101 are one, 11 and 111 are other.
int32_t ruleE(int32_t n) { return (n % 10 == 1 && n % 100 != 11) ? kPluralOne : kPluralOther; }
int32_t ruleF(int32_t n) {
  int32_t r = n % 10;
  // 5 and 10 are one, 14 and 26 are other. A negative remainder never equals 4, 6 or 9, so every
  // negative count is one.
  return (in(n, 1, 3) || (r != 4 && r != 6 && r != 9)) ? kPluralOne : kPluralOther;
}
int32_t ruleG(int32_t n) {
  // Catches 0, 10, 20 and the teens of any hundred, so 11 and 111 are zero before the next test
  // looks at the last digit.
  if (n % 10 == 0 || in(n % 100, 11, 19)) return kPluralZero;
  if (n % 10 == 1 && n % 100 != 11) return kPluralOne;
  return kPluralOther;
}
int32_t ruleH(int32_t n) { return n == 1 ? kPluralOne : n == 2 ? kPluralTwo : kPluralOther; }
int32_t ruleI(int32_t n) {
  if (n == 1) return kPluralOne;
  // The range starts at 1 because 101 belongs here; plain 1 has already returned. So 2, 19 and 119
  // are few, while 20 and 100 are other.
  if (n == 0 || in(n % 100, 1, 19)) return kPluralFew;
  return kPluralOther;
}
int32_t ruleJ(int32_t n) {
  if (n % 10 == 1 && n % 100 != 11) return kPluralOne;
  // 22 to 24 are few, but 12 to 14 and 112 to 114 drop through to other.
  if (in(n % 10, 2, 4) && !in(n % 100, 12, 14)) return kPluralFew;
  return kPluralOther;
}
int32_t ruleK(int32_t n) {
  // Only the last two digits count: 101 is one and 102 is two, but 11 is other.
  int32_t r = n % 100;
  if (r == 1) return kPluralOne;
  if (r == 2) return kPluralTwo;
  if (r == 3 || r == 4) return kPluralFew;
  return kPluralOther;
}
int32_t ruleL(int32_t n) {
  if (n == 1) return kPluralOne;
  if (n == 2) return kPluralTwo;
  // 20 and 100 are many, while 0 and 10 are other. The comparison is unsigned, so -20 also passes
  // it and is many.
  if (n % 10 == 0 && u(n) > 10) return kPluralMany;
  return kPluralOther;
}
int32_t ruleM(int32_t n) { return n == 1 ? kPluralOne : in(n, 2, 4) ? kPluralFew : kPluralOther; }
int32_t ruleN(int32_t n) {
  // Compares the whole count, unlike ruleO, which tests the last digit: 21 is many here and one
  // there.
  if (n == 1) return kPluralOne;
  if (in(n % 10, 2, 4) && !in(n % 100, 12, 14)) return kPluralFew;
  return kPluralMany;
}
int32_t ruleO(int32_t n) {
  if (n % 10 == 1 && n % 100 != 11) return kPluralOne;
  if (in(n % 10, 2, 4) && !in(n % 100, 12, 14)) return kPluralFew;
  return kPluralMany;
}
int32_t ruleP(int32_t n) {
  if (n % 10 == 1 && !in(n % 100, 11, 19)) return kPluralOne;
  // No upper bound is needed, as a last digit is at most 9. 22 is few; 12, 20 and negative counts
  // are other.
  if (n % 10 >= 2 && !in(n % 100, 11, 19)) return kPluralFew;
  return kPluralOther;
}
int32_t ruleQ(int32_t n) {
  if (n == 1) return kPluralOne;
  // 102 to 110 are few as well, but 101 is other because only the exact count 1 is one.
  if (n == 0 || in(n % 100, 2, 10)) return kPluralFew;
  if (in(n % 100, 11, 19)) return kPluralMany;
  return kPluralOther;
}
int32_t ruleR(int32_t n) {
  int32_t r10 = n % 10, r100 = n % 100;
  // Endings in 11, 71 and 91 are left out, so 21 is one and 71 is other.
  if (r10 == 1 && r100 != 11 && r100 != 71 && r100 != 91) return kPluralOne;
  if (r10 == 2 && r100 != 12 && r100 != 72 && r100 != 92) return kPluralTwo;
  if ((r10 == 3 || r10 == 4 || r10 == 9) && !in(r100, 10, 19) && !in(r100, 70, 79) && !in(r100, 90, 99))
    return kPluralFew;
  // Zero is a multiple of every number, so it is excluded here and ends as other; 1000000 and
  // 2000000 are many.
  if (n != 0 && n % 1000000 == 0) return kPluralMany;
  return kPluralOther;
}
int32_t ruleS(int32_t n) {
  // The ranges apply to the whole count, not its last digits: 11 and -1 are both other.
  uint32_t v = u(n);
  if (v == 1) return kPluralOne;
  if (v == 2) return kPluralTwo;
  if (v >= 3 && v <= 6) return kPluralFew;
  if (v >= 7 && v <= 10) return kPluralMany;
  return kPluralOther;
}
int32_t ruleT(int32_t n) {
  if (u(n) == 0) return kPluralZero;
  if (u(n) == 1) return kPluralOne;
  if (u(n) == 2) return kPluralTwo;
  if (in(n % 100, 3, 10)) return kPluralFew;
  // Remainders 11 to 99 are many, so 111 is many; 100, 101 and 102 leave 0, 1 and 2 and are other.
  if (n % 100 > 10) return kPluralMany;
  return kPluralOther;
}
int32_t ruleU(int32_t n) {
  static constexpr std::array<int32_t, 7> kByCount{kPluralZero, kPluralOne,   kPluralTwo, kPluralFew,
                                                   kPluralOther, kPluralOther, kPluralMany};
  // The unsigned test keeps the index within the seven entries for negative counts too. 3 is few,
  // 4 and 5 are other, 6 is many.
  return u(n) < 7 ? kByCount[u(n)] : kPluralOther;
}

// Each family's languages, in the order the families are searched (the first row that lists a
// language wins).
struct FamilyRow {
  const char* languages;  // space-separated
  // A plain function pointer, so the table holds no rule objects; one is built only for the row
  // that matches.
  std::unique_ptr<CLDRNumberType> (*make)();
};

// Gives every family class the same factory signature, which lets one table column hold them all.
template <class T>
std::unique_ptr<CLDRNumberType> make() {
  return std::make_unique<T>();
}

// When a row spans several string literals, each but the last must end in a space, or the words at
// the join would merge ("or" and "ps" into "orps") and neither would be found.
const FamilyRow kFamilies[] = {
    {"id ig ja jv km ko lo ms qz th vi wo yo zh", make<IntlCLDRNumberType01>},
    {"tt", make<IntlCLDRNumberType39>},
    {"ay", make<IntlCLDRNumberType42>},
    {"am as bn fa gu hi kn mr zu", make<IntlCLDRNumberType02>},
    {"ff fr hy qk", make<IntlCLDRNumberType03>},
    {"pt", make<IntlCLDRNumberType04>},
    {"si", make<IntlCLDRNumberType06>},
    {"ak ln mg ns pa ti", make<IntlCLDRNumberType07>},
    {"cx fv su", make<IntlCLDRNumberType36>},
    {"mi tg", make<IntlCLDRNumberType38>},
    {"bp", make<IntlCLDRNumberType44>},
    {"tz", make<IntlCLDRNumberType08>},
    {"ca de en et fi fy gl it nl sc sv sw ur yi", make<IntlCLDRNumberType05>},
    {"af az bg cb ck el em eo es eu fn fo ha hu ka kk ks ku ky lg ml mn nb nd ne nh nn nr ny om or "
     "ps rm sn so sq ss st sy ta te tk tn tr ts uz ve xh",
     make<IntlCLDRNumberType09>},
    {"da", make<IntlCLDRNumberType10>},
    {"co gn gx ht la li qc rn rw zz", make<IntlCLDRNumberType37>},
    {"is", make<IntlCLDRNumberType11>},
    {"mk", make<IntlCLDRNumberType12>},
    {"qu", make<IntlCLDRNumberType41>},
    {"tl", make<IntlCLDRNumberType13>},
    {"lv", make<IntlCLDRNumberType14>},
    {"tq", make<IntlCLDRNumberType47>},
    {"iu se", make<IntlCLDRNumberType17>},
    {"sa", make<IntlCLDRNumberType40>},
    {"ik", make<IntlCLDRNumberType45>},
    {"ro", make<IntlCLDRNumberType19>},
    {"qr", make<IntlCLDRNumberType46>},
    {"bs hr sr", make<IntlCLDRNumberType20>},
    {"sl", make<IntlCLDRNumberType22>},
    {"qb qs", make<IntlCLDRNumberType23>},
    {"he", make<IntlCLDRNumberType24>},
    {"cs sk", make<IntlCLDRNumberType25>},
    {"pl", make<IntlCLDRNumberType26>},
    {"sz", make<IntlCLDRNumberType43>},
    {"be", make<IntlCLDRNumberType27>},
    {"ru uk", make<IntlCLDRNumberType30>},
    {"lt", make<IntlCLDRNumberType28>},
    {"mt", make<IntlCLDRNumberType29>},
    {"br", make<IntlCLDRNumberType31>},
    {"ga", make<IntlCLDRNumberType32>},
    {"ar", make<IntlCLDRNumberType34>},
    {"cy", make<IntlCLDRNumberType35>},
};

// Compares whole words, so "n" does not match "nb", and an empty language matches nothing in the
// table.
bool lists(std::string_view languages, std::string_view language) {
  while (!languages.empty()) {
    size_t space = languages.find(' ');
    std::string_view word = languages.substr(0, space);
    if (word == language) return true;
    // Must come before the prefix is removed: npos + 1 wraps to 0, nothing would be cut and the
    // loop would never end.
    if (space == std::string_view::npos) break;
    languages.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace

// NN is pasted into the class name and never read as a number, so 08 and 09 are fine.
#define KV_CLDR_FAMILY_RULE(NN, RULE) \
  int32_t IntlCLDRNumberType##NN::category(int32_t count) const { return RULE(count); }
// Each family class the header declares needs exactly one entry here: a second is a redefinition,
// and a missing one fails at link time once the class is used.
KV_CLDR_FAMILY_RULE(01, ruleA) KV_CLDR_FAMILY_RULE(39, ruleA) KV_CLDR_FAMILY_RULE(42, ruleA)
KV_CLDR_FAMILY_RULE(02, ruleB) KV_CLDR_FAMILY_RULE(03, ruleB) KV_CLDR_FAMILY_RULE(04, ruleB)
KV_CLDR_FAMILY_RULE(06, ruleB) KV_CLDR_FAMILY_RULE(07, ruleB) KV_CLDR_FAMILY_RULE(36, ruleB)
KV_CLDR_FAMILY_RULE(38, ruleB) KV_CLDR_FAMILY_RULE(44, ruleB)
KV_CLDR_FAMILY_RULE(08, ruleC)
KV_CLDR_FAMILY_RULE(05, ruleD) KV_CLDR_FAMILY_RULE(09, ruleD) KV_CLDR_FAMILY_RULE(10, ruleD)
KV_CLDR_FAMILY_RULE(37, ruleD)
KV_CLDR_FAMILY_RULE(11, ruleE) KV_CLDR_FAMILY_RULE(12, ruleE) KV_CLDR_FAMILY_RULE(41, ruleE)
KV_CLDR_FAMILY_RULE(13, ruleF)
KV_CLDR_FAMILY_RULE(14, ruleG) KV_CLDR_FAMILY_RULE(47, ruleG)
KV_CLDR_FAMILY_RULE(17, ruleH) KV_CLDR_FAMILY_RULE(40, ruleH) KV_CLDR_FAMILY_RULE(45, ruleH)
KV_CLDR_FAMILY_RULE(19, ruleI) KV_CLDR_FAMILY_RULE(46, ruleI)
KV_CLDR_FAMILY_RULE(20, ruleJ)
KV_CLDR_FAMILY_RULE(22, ruleK) KV_CLDR_FAMILY_RULE(23, ruleK)
KV_CLDR_FAMILY_RULE(24, ruleL)
KV_CLDR_FAMILY_RULE(25, ruleM)
KV_CLDR_FAMILY_RULE(26, ruleN) KV_CLDR_FAMILY_RULE(43, ruleN)
KV_CLDR_FAMILY_RULE(27, ruleO) KV_CLDR_FAMILY_RULE(30, ruleO)
KV_CLDR_FAMILY_RULE(28, ruleP)
KV_CLDR_FAMILY_RULE(29, ruleQ)
KV_CLDR_FAMILY_RULE(31, ruleR)
KV_CLDR_FAMILY_RULE(32, ruleS)
KV_CLDR_FAMILY_RULE(34, ruleT)
KV_CLDR_FAMILY_RULE(35, ruleU)
#undef KV_CLDR_FAMILY_RULE

std::string_view pluralCategoryName(int32_t code) {
  // The names are string literals, so the returned views stay valid for the whole run.
  switch (code) {
    case kPluralZero: return "zero";
    case kPluralOne: return "one";
    case kPluralTwo: return "two";
    case kPluralFew: return "few";
    case kPluralMany: return "many";
    case kPluralOther: return "other";
    default: return "";
  }
}

std::unique_ptr<CLDRNumberType> pluralRuleForLocale(std::string_view locale) {
  // Checked before the region is cut off, since "pt" alone selects family 04. The two differ at 0:
  // other for "pt_PT", one for "pt_BR".
  if (locale == "pt_PT") return std::make_unique<IntlCLDRNumberType05>();
  // Without an underscore find gives npos and substr keeps the whole string, so "pt-PT" stays
  // uncut, matches no row and falls through to family 01.
  std::string_view language = locale.substr(0, locale.find('_'));
  for (const FamilyRow& row : kFamilies)
    if (lists(row.languages, language)) return row.make();
  return std::make_unique<IntlCLDRNumberType01>();
}

}  // namespace halvern::i18n::variations
