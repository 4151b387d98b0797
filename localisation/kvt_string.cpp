/*
 * Turns an English source text, a hash and parameters into the finished user-visible string.
 * kvtRenderString matches tokens to parameters by position, gathers variation arguments and values
 * from the parameters, and asks the sources for a translation under the hash key. If the text that
 * comes back equals the English one, its tokens are first rewritten as positional specifiers or
 * plain words; then KVKvtFormat puts the values in. Specifier numbers count values, not
 * parameters, and one counter is passed from token to token for that.
 */
#include "localisation/kvt_string.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "localisation/i18n_context.h"
#include "localisation/kvt_sources.h"
#include "localisation/localization_bundles.h"
#include "platform/process/process_info.h"

namespace {

// A character's position is the value of its 6-bit digit, so reordering this string would change
// the keys and lose their translations.
constexpr std::string_view kHashAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
constexpr size_t kMaxFormattedValues = 10;

bool isNewline(char c) { return c == '\n' || c == '\r'; }

/// The texts between "{" and the next "}", in order of appearance.
std::vector<std::string> collectTokens(std::string_view text) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    size_t start = open + 1;
    while (start < text.size() && isNewline(text[start])) ++start;
    size_t close = text.find('}', start);
    if (close == std::string_view::npos) break;  // read to the end: no closing brace, no token
    if (close > start) tokens.emplace_back(text.substr(start, close - start));
    pos = close + 1;
  }
  return tokens;
}

/// Braces pair up and never nest.
bool bracesBalanced(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (depth < 0 || depth > 1) return false;
  }
  return depth == 0;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The search resumes behind the inserted text, so a replacement that contains `from` cannot loop
// forever.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

std::string positional(long counter) { return "%" + std::to_string(counter) + "$@"; }

/// The other part of a plural token may hold one "[name]": valid when its brackets pair up without
/// nesting, at most one pair; `name` gets the first non-empty text between brackets.
bool otherPartValid(std::string_view other, std::string& name) {
  int depth = 0, pairs = 0;
  size_t open = 0;
  for (size_t i = 0; i < other.size(); ++i) {
    if (other[i] == '[') {
      if (++depth > 1) return false;
      open = i;
    } else if (other[i] == ']') {
      if (--depth < 0) return false;
      ++pairs;
      if (name.empty() && i > open + 1) name = std::string(other.substr(open + 1, i - open - 1));
    }
  }
  return depth == 0 && pairs <= 1;
}

/// The text that replaces one token, or nullopt to leave the token in place.
std::optional<std::string> tokenReplacement(const std::string& token, const KVI18nKvtParameter& parameter,
                                            long& counter) {
  std::vector<std::string> parts = split(token, '|');
  if (parts.size() < 2 || parts[1].empty()) return std::nullopt;
  const std::string& kind = parts[0];
  const int64_t type = parameter.componentType();
  if (kind == "KVTPlural" && parts.size() == 3 && type == KVI18nKvtParameter::kPlural) {
    const std::string& singular = parts[1];
    const std::string& other = parts[2];
    std::string name;
    const bool valid = otherPartValid(other, name);
    // The number is used up before the singular is chosen, because a shown count is in the value
    // list either way. "{KVTPlural|One photo|[count] photos} by {KVTParam|name}" with a shown
    // count of 1 becomes "One photo by %2$@", and value 2 is the name.
    if (valid && !name.empty()) ++counter;
    if (parameter.variationValue().value_or(0) == 1) return singular;
    if (!valid) return std::nullopt;
    std::optional<std::string> value = parameter.tokenStringValue();
    const bool hasValue = value && !value->empty();
    // A bracketed name and a shown count must come together or both be absent; a mismatch leaves
    // the token in the text. With a shown count of 3, "[count] photos" becomes "%1$@ photos".
    if (!name.empty() && hasValue) {
      std::string replaced = other;
      replaceAll(replaced, "[" + name + "]", positional(counter));
      return replaced;
    }
    if (name.empty() && !hasValue) return other;
    return std::nullopt;
  }
  if ((kind == "KVTParam" && type == KVI18nKvtParameter::kParam) ||
      (kind == "KVTName" && type == KVI18nKvtParameter::kName)) {
    if (parts.size() != 2) return std::nullopt;
    return positional(++counter);
  }
  // Pronoun text goes in directly and takes no number; a third part of "1" asks for the
  // capitalised form.
  if (kind == "KVTPronoun" && (parts.size() == 2 || parts.size() == 3) && type == KVI18nKvtParameter::kPronoun)
    return parameter.defaultText(parts[1], parts.size() == 3 && parts[2] == "1");
  return std::nullopt;
}

/// Systems before 16 misformat a string whose positional specifiers do not name every value: the
/// specifiers are renumbered in order of appearance and the values narrowed to those named.
void renumberPositionalSpecifiers(std::string& text, std::vector<std::string>& values) {
  struct Match {
    std::string text;
    size_t index;
  };
  std::vector<Match> matches;
  for (size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] == '%' && text[i + 1] >= '0' && text[i + 1] <= '9' && text[i + 2] == '$' && text[i + 3] == '@')
      matches.push_back({text.substr(i, 4), static_cast<size_t>(text[i + 1] - '0')});
  }
  if (matches.size() == values.size()) return;
  // Each specifier text gets the number of its first appearance, all in one pass, so a new number
  // is never taken for an old one.
  std::map<std::string, std::string> renamed;
  std::set<size_t> named;
  for (size_t j = 0; j < matches.size(); ++j) {
    renamed.emplace(matches[j].text, positional(static_cast<long>(j + 1)));
    // "%0$@" names no value, and a digit past the values names none that exists.
    if (matches[j].index >= 1 && matches[j].index <= values.size()) named.insert(matches[j].index - 1);
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto found = i + 4 <= text.size() ? renamed.find(text.substr(i, 4)) : renamed.end();
    if (found != renamed.end()) {
      out += found->second;
      i += 4;
    } else {
      out += text[i++];
    }
  }
  text = std::move(out);
  // For "One photo by %2$@" with the values "1" and "Ann", the text is now "One photo by %1$@" and
  // just "Ann" is kept. When no existing value was named, the list stays as it was.
  if (!named.empty()) {
    std::vector<std::string> kept;
    for (size_t index : named) kept.push_back(values[index]);
    values = std::move(kept);
  }
}

}  // namespace

std::optional<std::string> KVI18nKvtPlural::tokenStringValue() const {
  // A hidden count adds no value, so outside the singular tokenReplacement accepts it just for an
  // other part without a bracketed name.
  if (!showCount_) return std::nullopt;
  return std::to_string(count_);
}

std::optional<std::string> KVKvtHashKey(uint64_t hash) {
  if (hash >= (uint64_t{1} << 48)) return std::nullopt;
  if (hash == 0) return std::string("0");
  // A hash below 2^48 has at most eight 6-bit digits, so the buffer cannot overflow.
  char digits[8];
  size_t n = 0;
  // Digits come out lowest first and are reversed below: 64 gives '0', then '1', and the key "10".
  // Zero would give no digit at all, hence the case above.
  for (; hash != 0; hash >>= 6) digits[n++] = kHashAlphabet[hash & 63];
  return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

std::string KVKvtFormat(std::string_view format, std::span<const std::string> values) {
  std::string out;
  out.reserve(format.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i++];
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    if (format[i + 1] == '@') {
      // `next` moves with "%@" alone: in "%2$@ %@" the second specifier still gets value 1.
      if (next < values.size()) {
        out += values[next++];
      } else {
        out.append(format.substr(i, 2));
      }
      i += 2;
      continue;
    }
    size_t j = i + 1;
    size_t number = 0;
    // Reading stops once the number exceeds the value count, so a long run of digits cannot
    // overflow. With two values, "%12$@" reaches 12, fails the test below and is copied as
    // written.
    while (j < format.size() && format[j] >= '0' && format[j] <= '9' && number <= values.size()) {
      number = number * 10 + static_cast<size_t>(format[j] - '0');
      ++j;
    }
    if (j > i + 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@' && number >= 1 &&
        number <= values.size()) {
      // Values go straight to the output and are not scanned again, so a "%1$@" inside a name
      // stays plain text.
      out += values[number - 1];
      i = j + 2;
      continue;
    }
    out += format[i++];  // not ours to interpret: stays as written
  }
  return out;
}

std::optional<std::string> kvtRenderString(const char* englishText, uint64_t hash,
                                           std::span<const KVI18nKvtParameter* const> parameters,
                                           const platform::Ref<KORUI18NContext>& context, const char** sourceTag) {
  if (sourceTag != nullptr) *sourceTag = nullptr;
  const std::string english = englishText == nullptr ? std::string() : std::string(englishText);
  const std::vector<std::string> tokens = collectTokens(english);
  if (tokens.size() != parameters.size()) return std::nullopt;
  // Stray braces matter only when there are tokens; a text without any may contain them.
  if (!tokens.empty() && !bracesBalanced(english)) return std::nullopt;

  std::vector<int64_t> arguments;
  std::vector<std::string> values;
  for (const KVI18nKvtParameter* parameter : parameters) {
    if (auto type = parameter->variationType()) {
      // The arguments are a flat list of type and value pairs: a plural of 3 adds 1 and 3.
      arguments.push_back(*type);
      arguments.push_back(parameter->variationValue().value_or(0));
    }
    // Parameters without a value leave no gap, so value numbers can lag behind parameter
    // positions.
    if (auto value = parameter->tokenStringValue()) values.push_back(std::move(*value));
  }
  const std::optional<std::string> hashKey = KVKvtHashKey(hash);
  if (!hashKey) return std::nullopt;

  std::string result;
  const auto renderContext = context ? context : KORUI18NContext::currentContext();
  if (KVDownloadableLanguagePackInUse(renderContext)) {
    result = KVSharedLocaleLocalizedString(english, nullptr, nullptr, arguments, hashKey, 0, sourceTag);
  } else {
    std::string matched;
    auto bundle = KVCoreLocaleGetLocalizationBundleFromBundleGivenI18NContext(platform::Bundle::mainBundle(),
                                                                              renderContext, &matched);
    // The lookup gets a context made from the locale reported in `matched`, and that context's KV
    // locale is what a newly loaded pack takes its plural rule from. An empty `matched` becomes
    // null, which the lookup replaces with the current context.
    auto matchedContext = matched.empty() ? nullptr : KORUI18NContext::contextWithLocaleIdentifier(matched);
    result = KVSharedLocaleLocalizedString(english, bundle, matchedContext, arguments, hashKey, 1, sourceTag);
  }

  // The test compares texts, not tags, so a translation identical to the source has its tokens
  // rendered too.
  if (result == english && !parameters.empty()) {
    long counter = 0;
    for (size_t j = 0; j < tokens.size(); ++j) {
      if (auto replacement = tokenReplacement(tokens[j], *parameters[j], counter))
        replaceAll(result, "{" + tokens[j] + "}", *replacement);
    }
  }

  if (values.size() >= 2 &&
      !platform::ProcessInfo::isOperatingSystemAtLeastVersion(platform::OperatingSystemVersion{16, 0, 0}))
    renumberPositionalSpecifiers(result, values);

  // Both cases skip the formatter, so "%%" keeps its two characters here.
  if (values.empty() || values.size() > kMaxFormattedValues) return result;
  return KVKvtFormat(result, values);
}
