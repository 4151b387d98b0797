/*
 * Parses printf-style formats into a list of conversions and builds the rest on that list:
 * comparing a translation with its English source, collecting plural numbers for the lookup, and
 * filling in values. KVLocalizedFormatString ties these together: it looks up a translation by
 * hash, falls back to English if the conversions disagree, then fills the result or, with no
 * arguments, returns it unfilled. Numbers are printed one at a time through a specifier rebuilt
 * here, so a whole translation is not handed to snprintf as its format.
 */
#include "widgetsupport/formatting/localized_format_string.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>

#include "localisation/i18n_context.h"
#include "localisation/kvt_sources.h"
#include "localisation/localization_bundles.h"
#include "platform/app/bundle.h"
#include "platform/formatters/formatters.h"
#include "platform/text/text.h"

namespace {

// The conversions the legacy formats use: an object ("%@", "%2$@"), or an optional position,
// width or precision, length modifier and conversion letter.
constexpr char16_t kSpecifierPattern[] =
    u"%((\\d+\\$)?@|(\\d+\\$)?(\\d+|\\d*\\.\\d+)?(h|hh|l|ll|q|L|z|t|j)?([diouxXnaAeEfFgG]))";

const platform::text::Regex& specifierRegex() {
  // Compiled on the first call and shared by later ones; the static pointer keeps the object alive
  // behind the returned reference.
  static const std::shared_ptr<const platform::text::Regex> regex =
      platform::text::Regex::make(kSpecifierPattern, 0);
  return *regex;
}

bool isIntegerConversion(char c) {
  return c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x' || c == 'X';
}

// The kind a conversion reads: integers, floating values, objects, or nothing ("%n", which our
// formatter never writes through).
char kindOf(char conversion) {
  if (isIntegerConversion(conversion)) return 'i';
  if (conversion == '@') return '@';
  if (conversion == 'n') return 'n';
  // What the pattern still admits here is a, e, f and g in either case, which are the floating
  // conversions.
  return 'f';
}

}  // namespace

std::vector<KVFormatConversion> KVFormatConversions(std::string_view format) {
  // The pattern matches ASCII only, so each byte is searched as one UTF-16 unit and the match
  // offsets are byte offsets.
  std::u16string units(format.begin(), format.end());
  // Where char is signed, the copy above sign-extends bytes from 0x80 up, so 0xC3 becomes 0xFFC3;
  // going through unsigned char gives 0x00C3.
  for (auto& unit : units) unit = char16_t(static_cast<unsigned char>(unit));
  std::vector<KVFormatConversion> out;
  size_t cursor = 0;
  size_t position = 0;
  while (position < units.size()) {
    auto match = specifierRegex().firstMatch(units, {position, units.size() - position});
    if (!match || match->length == 0) break;
    // Advanced before the escape test, so a match skipped there is not found again.
    position = match->location + match->length;
    // A "%" preceded by an odd run of "%" is the second half of an escaped "%%".
    size_t percents = 0;
    // In "%%d" the match starts at the second "%" with one before it, so it is skipped; in "%%%d"
    // two come before it, an escaped pair, and "%d" counts.
    for (size_t i = match->location; i > 0 && format[i - 1] == '%'; --i) ++percents;
    if (percents % 2 == 1) continue;
    KVFormatConversion conversion;
    conversion.offset = match->location;
    conversion.length = match->length;
    conversion.conversion = format[match->location + match->length - 1];
    std::string_view body = format.substr(match->location + 1, match->length - 1);
    size_t dollar = body.find('$');
    if (dollar != std::string_view::npos) {
      // "%0$" and positions beyond any argument list name no argument (and are never read).
      size_t position1 = 0;
      auto [end, error] = std::from_chars(body.data(), body.data() + dollar, position1);
      // For "%2$@" the parsed 2 becomes index 1. The maximum index fails the bounds checks made
      // before an argument is read; a number too large for size_t also ends here, as from_chars
      // reports an error.
      conversion.argument = (error != std::errc() || end != body.data() + dollar || position1 == 0)
                                ? std::numeric_limits<size_t>::max()
                                : position1 - 1;
      body.remove_prefix(dollar + 1);
    } else {
      conversion.argument = cursor;
    }
    // Positional conversions move the cursor too, so in "%2$d %d" both read argument 1. Escaped
    // matches were skipped above and do not count.
    ++cursor;
    size_t digits = 0;
    // Takes "02" from "%02d" and ".1" from "%.1f", and stops at a length modifier, so "%lld"
    // leaves the width empty.
    while (digits < body.size() && (std::isdigit(static_cast<unsigned char>(body[digits])) || body[digits] == '.'))
      ++digits;
    conversion.width = std::string(body.substr(0, digits));
    out.push_back(std::move(conversion));
  }
  return out;
}

// The multimap orders reads by argument index, so "%1$d %2$@" agrees with "%2$@ %1$d". Reads of
// one argument keep their order in the text, so swapping two different kinds on the same argument
// counts as a disagreement. Width and exact letter are not compared: "%d" agrees with "%5x".
bool KVFormatConversionsAgree(std::string_view english, std::string_view translation) {
  auto signature = [](std::string_view format) {
    std::multimap<size_t, char> reads;
    for (const auto& c : KVFormatConversions(format)) reads.emplace(c.argument, kindOf(c.conversion));
    return reads;
  };
  return signature(english) == signature(translation);
}

// "%d of %d" with 3 and 7 gives {1, 3, 1, 7}. Conversions without a passed argument are left out,
// so the list can be shorter than the format suggests.
std::vector<int64_t> KVFormatPluralArguments(std::string_view format, std::span<const KVFormatArgument> arguments) {
  std::vector<int64_t> out;
  for (const auto& c : KVFormatConversions(format)) {
    if (!isIntegerConversion(c.conversion) || c.argument >= arguments.size()) continue;
    const KVFormatArgument& argument = arguments[c.argument];
    out.push_back(1);
    // A double loses its fraction, 2.9 giving 2; a text argument holds 0 as its integer and adds
    // the pair (1, 0).
    out.push_back(argument.kind() == KVFormatArgument::Kind::kDouble ? int64_t(argument.doubleValue())
                                                                     : argument.integerValue());
  }
  return out;
}

namespace {

std::string formatInteger(const KVFormatConversion& c, int64_t value) {
  // The width is copied as written, so a leading 0 keeps its meaning of printf's zero flag;
  // widths beyond three digits are dropped rather than honoured.
  std::string spec = "%" + (c.width.size() > 3 ? std::string() : c.width);
  // The length modifier comes from the 64-bit macros, not from the format, so "%hhd" still prints
  // the whole value. The default covers d, i and an integer filled into "%@".
  switch (c.conversion) {
    case 'o': spec += PRIo64; break;
    case 'x': spec += PRIx64; break;
    case 'X': spec += PRIX64; break;
    case 'u': spec += PRIu64; break;
    default: spec += PRId64; break;
  }
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
  return buffer;
}

std::string formatDouble(const KVFormatConversion& c, double value, const platform::locale::Locale* locale) {
  std::string spec = "%" + (c.width.size() > 3 ? std::string() : c.width);
  // The format's length modifier is left out: "%Lf" must become "%f", because the value passed is
  // a double and not a long double.
  spec += c.conversion;
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
  std::string out = buffer;
  if (locale) {
    size_t dot = out.find('.');
    // Text without a "." such as "3" or "inf" stays as it is; where the separator is a comma,
    // "1.5" becomes "1,5".
    if (dot != std::string::npos) out.replace(dot, 1, platform::formatters::decimalSeparator(*locale));
  }
  return out;
}

}  // namespace

std::string KVFormatWithArguments(std::string_view format, std::span<const KVFormatArgument> arguments,
                                  const platform::locale::Locale* locale) {
  std::string out;
  out.reserve(format.size() + 16);
  // Copies text between conversions, turning "100%% of" into "100% of"; a lone "%" is kept.
  auto appendLiteral = [&](std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
  };
  size_t position = 0;
  for (const auto& c : KVFormatConversions(format)) {
    appendLiteral(format.substr(position, c.offset - position));
    position = c.offset + c.length;
    const char kind = kindOf(c.conversion);
    if (kind == 'n') continue;  // "%n" stores a count through a pointer elsewhere: here it shows nothing
    if (c.argument >= arguments.size()) {
      out.append(format.substr(c.offset, c.length));
      continue;
    }
    const KVFormatArgument& argument = arguments[c.argument];
    // The argument's own kind decides which member is read, and the conversion only how it is
    // printed: integer 3 in "%.1f" gives "3.0", double 2.7 in "%d" gives "2". A text ignores both
    // conversion and width.
    switch (argument.kind()) {
      case KVFormatArgument::Kind::kObject: out += argument.text(); break;
      case KVFormatArgument::Kind::kInteger:
        out += kind == 'f' ? formatDouble(c, double(argument.integerValue()), locale)
                           : formatInteger(c, argument.integerValue());
        break;
      case KVFormatArgument::Kind::kDouble:
        out += kind == 'i' ? formatInteger(c, int64_t(argument.doubleValue())) : formatDouble(c, argument.doubleValue(), locale);
        break;
    }
  }
  appendLiteral(format.substr(position));
  return out;
}

std::string KVLocalizedFormatString(std::string_view format, uint32_t hash, std::span<const KVFormatArgument> arguments) {
  const std::string english(format);
  const std::string key = KVLegacyStringKeyForHash(hash);
  auto current = KORUI18NContext::currentContext();
  std::string translation;
  if (KVDownloadableLanguagePackInUse(current)) {
    std::vector<int64_t> plural;
    // Plural numbers come from the English format, since the translation they help to select is
    // not known yet.
    if (!arguments.empty() && !english.empty()) plural = KVFormatPluralArguments(english, arguments);
    translation = KVSharedLocaleLocalizedString(english, nullptr, nullptr, plural, key, 0);
  } else {
    std::string identifier;
    auto bundle = KVCoreLocaleGetLocalizationBundleFromBundleGivenI18NContext(platform::Bundle::mainBundle(), nullptr,
                                                                              &identifier);
    platform::Ref<KORUI18NContext> context;
    // The context stays null when the bundle lookup reports no identifier.
    if (!identifier.empty()) context = KORUI18NContext::contextWithLocaleIdentifier(identifier);
    translation = KVSharedLocaleLocalizedString(english, bundle, context, {}, key, 0);
  }
  // The fallback must come before the return below, as callers that fill the format themselves
  // depend on its conversions too.
  if (translation != english && !KVFormatConversionsAgree(english, translation)) translation = english;
  // Returning before the filler also leaves "%%" doubled, so the caller's later filling collapses
  // it once.
  if (arguments.empty()) return translation;
  auto locale = current ? current->platformLocale() : nullptr;
  return KVFormatWithArguments(translation, arguments, locale.get());
}
