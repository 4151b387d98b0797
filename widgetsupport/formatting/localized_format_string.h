// Legacy translated formats: English printf-style texts ("%d weeks ago", "%@ million") named by a
// 32-bit hash, translated through the localisation layer and filled with checked arguments.
//
//   auto text = KVLocalizedFormatString("%d days ago", 0x3e73f7f5, {KVFormatArgument::integer(3)});
//
// Arguments are a list of tagged values, never C varargs, and a translation is outside input:
// it is used only when its conversions agree with the English format's (how many, of which kind,
// for which argument); otherwise the English format is used. Filling is done by our own
// formatter, which never reads an argument that was not passed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale/locale.h"

/// One argument of a legacy format: a signed 64-bit integer (for d i o u x X), a double (for the
/// floating conversions) or a text (for "%@").
class KVFormatArgument {
 public:
  enum class Kind { kInteger, kDouble, kObject };
  [[nodiscard]] static KVFormatArgument integer(int64_t value) { return KVFormatArgument(Kind::kInteger, value, 0, {}); }
  [[nodiscard]] static KVFormatArgument real(double value) { return KVFormatArgument(Kind::kDouble, 0, value, {}); }
  [[nodiscard]] static KVFormatArgument object(std::string value) {
    return KVFormatArgument(Kind::kObject, 0, 0, std::move(value));
  }
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] int64_t integerValue() const { return integer_; }
  [[nodiscard]] double doubleValue() const { return double_; }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  KVFormatArgument(Kind kind, int64_t i, double d, std::string t)
      : kind_(kind), integer_(i), double_(d), text_(std::move(t)) {}
  Kind kind_;
  int64_t integer_;
  double double_;
  std::string text_;
};

/// One conversion of a format as the specifier pattern finds it.
struct KVFormatConversion {
  size_t offset = 0;   // byte offset of its "%"
  size_t length = 0;   // bytes of the whole specifier
  size_t argument = 0; // index of the argument it reads ("%2$@" reads 1)
  char conversion = 0; // its last character: d, @, f, ...
  std::string width;   // digits before the conversion ("02", ".1"), may be empty
};

/// The conversions of `format` in order. "%%" is a literal percent sign, not a conversion.
[[nodiscard]] std::vector<KVFormatConversion> KVFormatConversions(std::string_view format);

/// The two formats read the same arguments with the same kinds of conversion, the same number
/// of times.
[[nodiscard]] bool KVFormatConversionsAgree(std::string_view english, std::string_view translation);

/// The plural arguments of a format filled with `arguments`: for each integer conversion the
/// pair (1, value) in order; other conversions add nothing.
[[nodiscard]] std::vector<int64_t> KVFormatPluralArguments(std::string_view format,
                                                           std::span<const KVFormatArgument> arguments);

/// `format` filled with `arguments` (the plain string format of the platform, in `locale` for
/// the decimal separator; null: "."). A conversion whose argument was not passed stays as
/// written; "%%" gives "%".
[[nodiscard]] std::string KVFormatWithArguments(std::string_view format, std::span<const KVFormatArgument> arguments,
                                                const platform::locale::Locale* locale = nullptr);

/// The translation of the English `format` named by `hash`, filled with `arguments` in the
/// current localisation context's locale; with no arguments the (checked) translated format
/// itself, its conversions left in place for the caller to fill.
[[nodiscard]] std::string KVLocalizedFormatString(std::string_view format, uint32_t hash,
                                                  std::span<const KVFormatArgument> arguments = {});
[[nodiscard]] inline std::string KVLocalizedFormatString(std::string_view format, uint32_t hash,
                                                         std::initializer_list<KVFormatArgument> arguments) {
  return KVLocalizedFormatString(format, hash, std::span<const KVFormatArgument>(arguments.begin(), arguments.size()));
}
