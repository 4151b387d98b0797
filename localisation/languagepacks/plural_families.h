// Plural categories of integer counts by language: the CLDR plural-rule families that language
// packs use to pick a translated string's variation. One rule object per pack; its category
// operation is called for every count argument, so it is a single virtual call on an object
// without data.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace halvern::i18n::variations {

/// Category codes, as the language-pack format stores its variations.
enum : int32_t {
  kPluralZero = 16,
  kPluralOne = 4,
  kPluralTwo = 8,
  kPluralFew = 20,
  kPluralMany = 12,
  kPluralOther = 24,
};

/// "zero", "one", "two", "few", "many", "other"; "" for any other code.
[[nodiscard]] std::string_view pluralCategoryName(int32_t code);

class CLDRNumberType {
 public:
  virtual ~CLDRNumberType() = default;
  /// The category code of `count` (negative counts included).
  [[nodiscard]] virtual int32_t category(int32_t count) const = 0;
};

// The 42 families, numbered as the language-pack tooling numbers them (no 15, 16, 18, 21, 33).
#define KV_CLDR_FAMILY(NN) \
  class IntlCLDRNumberType##NN final : public CLDRNumberType { \
   public: \
    [[nodiscard]] int32_t category(int32_t count) const override; \
  };
KV_CLDR_FAMILY(01) KV_CLDR_FAMILY(02) KV_CLDR_FAMILY(03) KV_CLDR_FAMILY(04) KV_CLDR_FAMILY(05)
KV_CLDR_FAMILY(06) KV_CLDR_FAMILY(07) KV_CLDR_FAMILY(08) KV_CLDR_FAMILY(09) KV_CLDR_FAMILY(10)
KV_CLDR_FAMILY(11) KV_CLDR_FAMILY(12) KV_CLDR_FAMILY(13) KV_CLDR_FAMILY(14) KV_CLDR_FAMILY(17)
KV_CLDR_FAMILY(19) KV_CLDR_FAMILY(20) KV_CLDR_FAMILY(22) KV_CLDR_FAMILY(23) KV_CLDR_FAMILY(24)
KV_CLDR_FAMILY(25) KV_CLDR_FAMILY(26) KV_CLDR_FAMILY(27) KV_CLDR_FAMILY(28) KV_CLDR_FAMILY(29)
KV_CLDR_FAMILY(30) KV_CLDR_FAMILY(31) KV_CLDR_FAMILY(32) KV_CLDR_FAMILY(34) KV_CLDR_FAMILY(35)
KV_CLDR_FAMILY(36) KV_CLDR_FAMILY(37) KV_CLDR_FAMILY(38) KV_CLDR_FAMILY(39) KV_CLDR_FAMILY(40)
KV_CLDR_FAMILY(41) KV_CLDR_FAMILY(42) KV_CLDR_FAMILY(43) KV_CLDR_FAMILY(44) KV_CLDR_FAMILY(45)
KV_CLDR_FAMILY(46) KV_CLDR_FAMILY(47)
#undef KV_CLDR_FAMILY

/// The rule object for a locale string such as "ru_RU": "pt_PT" exactly is family 05; otherwise
/// the language before the first "_" (the whole string without one), compared exactly; a
/// language of no family gets family 01 (always "other"). Never null.
[[nodiscard]] std::unique_ptr<CLDRNumberType> pluralRuleForLocale(std::string_view locale);

}  // namespace halvern::i18n::variations
