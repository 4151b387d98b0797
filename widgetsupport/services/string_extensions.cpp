// The string extension families over platform/text (ICU) and platform/digest (OpenSSL). The
// compiled expressions live in function-local statics, built on first use.
#include "widgetsupport/services/string_extensions.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/digest/digest.h"
#include "widgetsupport/services/emoji_alternation.h"

namespace widgetsupport {
namespace {

namespace text = platform::text;

constexpr unsigned kCaseInsensitiveUnicodeWords =
    text::kRegexCaseInsensitive | text::kRegexUseUnicodeWordBoundaries;  // 65

// Matching and ranges work on UTF-16 units while platform strings are built here from UTF-8, so
// results pass through this conversion on their way out.
Ref<String> stringOf(std::u16string_view units) { return platform::str(platform::utf8FromUtf16(units)); }
Ref<platform::MutableString> mutableOf(std::u16string_view units) {
  return std::make_shared<platform::MutableString>(platform::utf8FromUtf16(units));
}

// A pattern of our own that must compile; a failure is a programming error.
std::shared_ptr<const Regex> compiled(std::u16string_view pattern, unsigned options) {
  std::string error;
  auto regex = Regex::make(pattern, options, &error);
  // When this throws while a function-local static is being initialised, the static stays
  // uninitialised and the next call compiles again.
  if (!regex) throw std::logic_error("string extensions: a built-in pattern does not compile: " + error);
  return regex;
}

void replaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: an empty text is found at every position and the
  // loop would not end.
  for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// All four symbols lie in the Basic Multilingual Plane, so each is one UTF-16 unit and testing
// single units cannot mistake half of a surrogate pair for one.
bool isCheckMark(char16_t c) { return c == u'\u2611' || c == u'\u2705' || c == u'\u2713' || c == u'\u2714'; }

// Whether the expression's first match inside `range` covers all of it.
bool wholeMatch(const Regex& regex, std::u16string_view units, TextRange range) {
  auto match = regex.firstMatch(units, range);
  // Both ends are compared, so a match that starts later or stops short of the range's end does
  // not count.
  return match && match->location == range.location && match->length == range.length;
}

// The leading class of both emoji expressions: the variation selectors U+FE00 to U+FE0F and the
// zero-width joiner, which joins the parts of a family or profession emoji.
constexpr char16_t kSelectorsAndJoiner[] = u"[\uFE00-\uFE0F\u200D]";

// The two expressions are "^(<selectors and joiner>|<alternation>)+$" and the same with white
// space. They are compiled from the factored form of the alternation, which accepts exactly the
// same texts but lets the matcher test set membership instead of trying the alternatives one by
// one (tests compare both forms).
const Regex& emojiOnlyRegex() {
  static const auto regex =
      compiled(u"^(" + std::u16string(kSelectorsAndJoiner) + u"|" + std::u16string(kEmojiAlternationFactored) + u")+$",
               kCaseInsensitiveUnicodeWords);
  return *regex;
}

const Regex& textTypeRegex() {
  static const auto regex = compiled(u"^([\\s]|" + std::u16string(kSelectorsAndJoiner) + u"|" +
                                         std::u16string(kEmojiAlternationFactored) + u")+$",
                                     kCaseInsensitiveUnicodeWords);
  return *regex;
}

std::u16string_view view(const std::u16string& units, TextRange r) {
  // The result borrows from `units`, which must outlive it; a location past the end makes substr
  // throw.
  return std::u16string_view(units).substr(r.location, r.length);
}

}  // namespace

// --- CleanFields ----------------------------------------------------------------------------

Ref<String> usernameRegexCharacterSetWithPrefixAllowed(bool prefixAllowed) {
  return platform::str(prefixAllowed ? "a-z0-9_.@" : "a-z0-9_.");
}

bool validateWithRegexCharacterSet(const String& string, const String& characterClass) {
  // The class text is inserted unescaped, so ranges work as in any bracket expression: "a-z0-9_."
  // accepts "ab_1" and refuses "ab-1". The "+" is what refuses the empty string.
  auto regex = Regex::make(u"^[" + characterClass.utf16() + u"]+$", kCaseInsensitiveUnicodeWords);
  if (!regex) return false;
  const std::u16string units = string.utf16();
  return regex->firstMatch(units).has_value();
}

Ref<String> stringByRemovingCharactersMatchingRegexCharacterSet(const String& string, const String& characterClass) {
  const std::u16string units = string.utf16();
  // The class is negated: what it names is kept and the rest is deleted. With "a-z", "ab-1c"
  // becomes "abc".
  auto regex = Regex::make(u"([^" + characterClass.utf16() + u"])", text::kRegexCaseInsensitive);
  if (!regex) return stringOf(units);
  return stringOf(regex->replacingMatches(units, u""));
}

// The user-name class is ASCII. Matched case-insensitively, a regular expression would also
// admit the characters whose case folding lands in it (the long s "ſ" and the Kelvin sign "K"),
// which would let a look-alike through as a user name; the upper-case letters are listed
// instead, so exactly the ASCII letters of either case pass.
const Regex& usernameRegex(bool prefixAllowed, bool invalidCharacter) {
  // All four expressions are compiled at the first call, whichever is asked for, and live in
  // statics, so the returned reference stays valid after the call.
  static const auto valid = compiled(u"^[A-Za-z0-9_.]+$", text::kRegexUseUnicodeWordBoundaries);
  static const auto validWithPrefix = compiled(u"^[A-Za-z0-9_.@]+$", text::kRegexUseUnicodeWordBoundaries);
  static const auto invalid = compiled(u"([^A-Za-z0-9_.])", 0);
  static const auto invalidWithPrefix = compiled(u"([^A-Za-z0-9_.@])", 0);
  // The "invalid" pair matches one character at a time, for deletion; the other pair matches a
  // whole non-empty name, for validation. A change to one class must be made in its counterpart
  // too, or cleaned names could fail validation.
  if (invalidCharacter) return prefixAllowed ? *invalidWithPrefix : *invalid;
  return prefixAllowed ? *validWithPrefix : *valid;
}

bool validateUsernameWithPrefixAllowed(const String& string, bool prefixAllowed) {
  const std::u16string units = string.utf16();
  return usernameRegex(prefixAllowed, false).firstMatch(units).has_value();
}

Ref<String> stringByRemovingInvalidUsernameCharactersPrefixAllowed(const String& string, bool prefixAllowed) {
  return stringOf(usernameRegex(prefixAllowed, true).replacingMatches(string.utf16(), u""));
}

Ref<platform::MutableString> stringByTransformingInvalidUsernameCharacters(const String& string) {
  std::u16string units = string.utf16();
  // The ligatures are replaced by hand because Unicode gives them no decomposition into letters
  // and marks, so stripping marks would leave them in place. "Æon x" becomes "AEon_x". A character
  // such as "-" is not touched, so the result may still need the removal of invalid characters.
  replaceAll(units, u" ", u"_");
  replaceAll(units, u"Œ", u"OE");
  replaceAll(units, u"œ", u"oe");
  replaceAll(units, u"Æ", u"AE");
  replaceAll(units, u"æ", u"ae");
  return mutableOf(text::stripCombiningMarks(units));
}

Ref<platform::MutableString> stringByStripingCombiningMarks(const String& string) {
  return mutableOf(text::stripCombiningMarks(string.utf16()));
}

Ref<String> stringAfterRemovingLeadingWhitespaceAndAtCharacters(const String& string) {
  static const auto regex = compiled(u"[\\s@]*", text::kRegexCaseInsensitive);
  const std::u16string units = string.utf16();
  auto match = regex->firstMatch(units);
  // The expression has no anchor but can match nothing, so its first match is at location 0 even
  // without a leading run; the length tells the cases apart. " @bob" matches 2 units and gives
  // "bob"; "bob@" matches 0 and is copied whole.
  if (match && match->location == 0 && match->length > 0) return stringOf(std::u16string_view(units).substr(match->length));
  return platform::str(string.utf8());
}

Ref<String> stringByRemovingLeadingSpaces(const String& string) {
  static const auto regex = compiled(u"^\\s+", 0);
  std::u16string units = string.utf16();
  // Only the run at the start goes, and "@" is not part of it: "  a b" becomes "a b".
  if (auto match = regex->firstMatch(units)) units.erase(match->location, match->length);
  return stringOf(units);
}

bool containsOnlyValidEmailCharacters(const String& string) {
  // Searching bytes is enough: the refused characters are ASCII, and every byte of a multi-byte
  // UTF-8 sequence is above the ASCII range.
  return string.utf8().find_first_of(" (),:;<>[]\"\\") == std::string::npos;
}

const std::shared_ptr<const Regex>& emailRegex() {
  // The pattern has no anchors and lists lower-case letters only, so a caller must lower-case the
  // text and check that the match spans it, as isValidEmail does. The domain needs at least one
  // dot, so "a@b" does not match.
  static const auto regex = compiled(
      u"[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\.)+"
      u"[a-z0-9](?:[a-z0-9-]*[a-z0-9])?",
      0);
  return regex;
}

bool isValidEmail(const String& string) {
  if (string.empty() || !containsOnlyValidEmailCharacters(string)) return false;
  const std::u16string lower = text::lowercase(string.utf16());
  auto match = emailRegex()->firstMatch(lower);
  return match && match->location == 0 && match->length == lower.size();
}

TextRange rangeOfInvalidNameCharacters(const String& string) {
  const std::u16string units = string.utf16();
  auto at = std::find_if(units.begin(), units.end(), isCheckMark);
  if (at == units.end()) return TextRange{kTextNotFound, 0};
  return TextRange{static_cast<size_t>(at - units.begin()), 1};
}

bool containsOnlyValidNameCharacters(const String& string) {
  return rangeOfInvalidNameCharacters(string).location == kTextNotFound;
}

Ref<String> stringByRemovingInvalidNameCharacters(const Ref<String>& string) {
  // A null reference comes back as null, and a name without check marks comes back as the same
  // object, not a copy.
  if (!string || containsOnlyValidNameCharacters(*string)) return string;
  std::u16string units = string->utf16();
  std::erase_if(units, isCheckMark);
  return stringOf(units);
}

size_t composedCharacterLength(const String& string) {
  // Counts sequences, not units: a letter followed by a combining accent is two units but one
  // sequence.
  return text::composedCharacterRanges(string.utf16()).size();
}

// --- Compare --------------------------------------------------------------------------------

int insensitiveCompare(const String& string, const String& other) {
  return text::compare(string.utf16(), other.utf16(), insensitiveCompareOptions());
}

bool hasInsensitivePrefix(const String& string, const String& prefix) {
  const std::u16string units = string.utf16();
  // A string shorter than the prefix is compared whole. An empty prefix compares empty with empty
  // and gives true.
  const std::u16string start = units.substr(0, std::min(prefix.length(), units.size()));
  return text::compare(start, prefix.utf16(), insensitiveCompareOptions()) == 0;
}

Ref<String> insensitiveString(const String& string) {
  return stringOf(text::fold(string.utf16(), insensitiveCompareOptions()));
}

// --- Emoji ----------------------------------------------------------------------------------

const std::u16string& emojiAlternation() {
  // The unfactored form, which goes into the hashtag pattern; the emoji matchers above use the
  // factored one. Both must keep accepting the same texts, or hashtags and emoji checks would
  // disagree.
  static const std::u16string alternation(kEmojiAlternation);
  return alternation;
}

bool containsOnlyEmoji(const String& string) {
  const std::u16string units = string.utf16();
  const Regex& regex = emojiOnlyRegex();
  // Each composed character must match on its own, and the first that does not ends the loop. An
  // empty text has no ranges, so the loop is skipped and the answer is true.
  for (const TextRange& r : text::composedCharacterRanges(units))
    if (!wholeMatch(regex, units, r)) return false;
  return true;
}

long textType(const String& string) {
  const std::u16string units = string.utf16();
  // Differs from containsOnlyEmoji in the expression, which also admits white space, and in the
  // result, where 0 is the positive answer.
  const Regex& regex = textTypeRegex();
  for (const TextRange& r : text::composedCharacterRanges(units))
    if (!wholeMatch(regex, units, r)) return 1;
  return 0;
}

Ref<platform::Array> containedEmojis(const String& string) {
  const std::u16string units = string.utf16();
  const Regex& regex = emojiOnlyRegex();
  std::vector<platform::Id> found;
  // Each emoji becomes a string of its own, and repeated ones are kept.
  for (const TextRange& r : text::composedCharacterRanges(units))
    if (wholeMatch(regex, units, r)) found.push_back(stringOf(view(units, r)));
  return std::make_shared<platform::Array>(std::move(found));
}

bool containsOnlyEmojiWithLimit(const String& string, int32_t limit) {
  // Without this test a limit of 0 or less would never equal the count, and the whole text would
  // be checked instead of being refused.
  if (limit <= 0) return false;
  const std::u16string units = string.utf16();
  const Regex& regex = emojiOnlyRegex();
  int32_t seen = 0;
  for (const TextRange& r : text::composedCharacterRanges(units)) {
    if (!wholeMatch(regex, units, r)) return false;
    // Counted after the match, so the limit-th character is itself checked: with a limit of 2, a
    // third character that is not an emoji does not matter.
    if (++seen == limit) break;
  }
  return true;
}

bool containsOnlySingleEmoji(const String& string) {
  const std::u16string units = string.utf16();
  const auto ranges = text::composedCharacterRanges(units);
  if (ranges.empty()) return true;
  // The count is tested first, so longer texts are refused without running the expression.
  return ranges.size() == 1 && wholeMatch(emojiOnlyRegex(), units, ranges[0]);
}

// --- Hashtags -------------------------------------------------------------------------------

const Ref<String>& hashtagAllowedCharactersRegexPattern() {
  // The alternatives stand at the top level without a group, so whoever embeds this pattern must
  // wrap it, as hashtagAllowedCharactersRegex does.
  static const Ref<String> pattern = stringOf(u"[\\w_]|" + emojiAlternation());
  return pattern;
}

std::shared_ptr<const Regex> hashtagAllowedCharactersRegex() {
  // Without the group, "^" would bind to the first alternative only and "$" to the last. The
  // expression is compiled at each call, so a caller that checks many hashtags should keep the
  // result.
  const std::u16string pattern =
      u"^(?:" + hashtagAllowedCharactersRegexPattern()->utf16() + u"|゛|⼀|⼁|⼃|⼂|乛|問)+$";
  return compiled(pattern, text::kRegexCaseInsensitive);
}

// --- Subsequence ----------------------------------------------------------------------------

bool isSubsequenceWithSubstring(const String& string, const String& substring) {
  const std::u16string s = string.utf16(), t = substring.utf16();
  size_t j = 0;
  // Taking the earliest match for each unit is enough, because it leaves the longest rest for the
  // units after it. "hlo" is found in "hello"; for "oh" only the "o" is matched and the answer is
  // false. An empty substring is found in any string.
  for (size_t i = 0; i < s.size() && j < t.size(); ++i)
    if (s[i] == t[j]) ++j;
  return j == t.size();
}

int64_t minSubstitutionEditDistance(std::u16string_view s, std::u16string_view t) {
  const size_t n = s.size(), m = t.size();
  // These two tests also guard the indexing below: past them n >= m >= 1, so t[0], s[0] and
  // previous[n - 1] exist.
  if (m == 0) return 0;
  if (n < m) return std::numeric_limits<int64_t>::max();
  // Row i of the table D (m rows, n columns; only columns h >= i are ever filled or read): the
  // fewest substitutions that turn t[0...i] into a subsequence of s[0...h]. Each row needs only
  // the one before it, so two rows are kept instead of m × n cells.
  std::vector<int64_t> previous(n, 0), current(n, 0);
  // Row 0 places the first unit alone: 0 from its first occurrence in s onwards, 1 before it.
  previous[0] = t[0] != s[0] ? 1 : 0;
  for (size_t h = 1; h < n; ++h) previous[h] = std::min<int64_t>(previous[h - 1], t[0] != s[h] ? 1 : 0);
  for (size_t i = 1; i < m; ++i) {
    // At h = i both prefixes have the same length, so no unit of s can be skipped and the units
    // pair up one to one.
    current[i] = previous[i - 1] + (t[i] != s[i] ? 1 : 0);
    // On equal units the diagonal cell is the best choice, as placing one unit fewer never costs
    // more. Otherwise either t[i] is substituted at s[h], for one more, or s[h] is skipped. For s
    // "abc" and t "xc", row 0 is 1, 1, 1; then current[1] = 2, and at h = 2 "c" equals "c", so the
    // result is previous[1] = 1.
    for (size_t h = i + 1; h < n; ++h)
      current[h] = t[i] == s[h] ? previous[h - 1] : std::min(previous[h - 1] + 1, current[h - 1]);
    // After the swap `current` holds old values, which is harmless: the next row writes its cells
    // from its own index on before reading them.
    std::swap(previous, current);
  }
  return previous[n - 1];
}

int64_t minSubstitutionEditDistanceForSubstring(const String& string, const String& substring) {
  return minSubstitutionEditDistance(string.utf16(), substring.utf16());
}

bool isCaseInsensitiveStringContentMatchForSubstring(const String& string, const String& substring,
                                                     int64_t maxEditDistance) {
  if (substring.length() > string.length()) return false;
  const std::u16string s = text::lowercase(string.utf16()), t = text::lowercase(substring.utf16());
  // A distance can't exceed the substring's length, so with a limit of 2 a two-unit substring
  // would match any string of two or more units. Short ones must therefore occur exactly, and
  // `maxEditDistance` is ignored for them.
  if (t.size() < 3) return isSubsequenceWithSubstring(*stringOf(s), *stringOf(t));
  return minSubstitutionEditDistance(s, t) <= maxEditDistance;
}

bool isMatchWithSubstring(const String& string, const String& substring, int64_t editDistance) {
  // Containment is case-sensitive and contiguous, unlike a distance of 0, which allows gaps: "hlo"
  // matches "hello" with 0 but not with -1. With other negative values no substring of 3 or more
  // lower-cased units matches, as a distance is at least 0.
  if (editDistance == -1) {
    // As the platform's containsString:, an empty needle is never found.
    return !substring.empty() && string.utf16().find(substring.utf16()) != std::u16string::npos;
  }
  return isCaseInsensitiveStringContentMatchForSubstring(string, substring, editDistance);
}

// --- Substrings -----------------------------------------------------------------------------

void enumerateRangesOfString(const String& string, const String& needle, unsigned options,
                             const std::function<void(TextRange)>& block) {
  const std::u16string s = string.utf16(), t = needle.utf16();
  if (t.empty() || t.size() > s.size() || !block) return;
  // Other option bits are dropped; without either folding bit the plain search is used.
  const unsigned folding = options & (text::kCompareCaseInsensitive | text::kCompareDiacriticInsensitive);
  for (size_t from = 0; from + t.size() <= s.size();) {
    size_t at = std::u16string::npos;
    if (folding == 0) {
      at = s.find(t, from);
    } else {
      for (size_t i = from; i + t.size() <= s.size(); ++i) {
        if (text::compare(std::u16string_view(s).substr(i, t.size()), t, folding) == 0) {
          at = i;
          break;
        }
      }
    }
    if (at == std::u16string::npos) return;
    block(TextRange{at, t.size()});
    // Advancing by one unit rather than by the needle's length yields the overlapping matches:
    // "aa" in "aaa" is reported at 0 and 1.
    from = at + 1;
  }
}

// --- Base36 ---------------------------------------------------------------------------------

Ref<String> decodeBase36String(const String& string) {
  uint64_t value = 0;
  for (char c : string.utf8()) {
    // Only the alphabet's own characters in either case; anything else (including non-ASCII
    // letters that upper-case into it) is refused rather than read as a wrong digit.
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') digit = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z') digit = static_cast<unsigned>(c - 'A') + 10;
    else return nullptr;
    // Tested before multiplying, since unsigned arithmetic would wrap silently. The largest value
    // that can take another digit is 512409557603043100, and then only digits up to 15 ("f") fit;
    // "g" gives null.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 36) return nullptr;  // would wrap
    // "z1" is read as 35, then 35 * 36 + 1 = 1261.
    value = value * 36 + digit;
  }
  return platform::str(std::to_string(value));
}

Ref<String> decodeBase32String(const String& string, bool useBase36Decoding) {
  if (useBase36Decoding) return decodeBase36String(string);
  int64_t value = 0;
  for (char c : string.utf8()) {
    // The search covers the 36 digits and not the array's terminating zero, so a zero character in
    // the text is refused. Upper case is refused too: "Z" gives null here but 35 with
    // `useBase36Decoding`.
    const char* at = std::find(kBase36Alphabet, kBase36Alphabet + 36, c);
    if (at == kBase36Alphabet + 36) return nullptr;
    const auto digit = static_cast<int64_t>(at - kBase36Alphabet);
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 36) return nullptr;
    value = value * 36 + digit;
  }
  return platform::str(std::to_string(value));
}

Ref<String> encodeBase36String(const String& string) {
  auto value = static_cast<uint64_t>(string.longLongValue());
  std::string digits;
  while (value != 0) {
    // Digits come out lowest first, so each goes in front: 1261 gives "1", then 35 gives "z1".
    // Zero skips the loop and yields the empty string, which decodeBase36String reads back as "0".
    digits.insert(digits.begin(), kBase36Alphabet[value % 36]);
    value /= 36;
  }
  return platform::str(digits);
}

// --- Encryption -----------------------------------------------------------------------------

Ref<String> MD5(const String& string) {
  // The bytes are hashed as they stand, without normalisation: an accented letter stored as one
  // code point and the same letter with a combining mark give different digests. SHA256 below
  // behaves alike.
  return platform::str(platform::digest::hexString(platform::digest::md5(string.utf8())));
}

Ref<String> SHA256(const String& string) {
  return platform::str(platform::digest::hexString(platform::digest::sha256(string.utf8())));
}

}  // namespace widgetsupport
