// The string extension families: cleaning and validating user names, e-mail addresses and
// display names; case- and diacritic-insensitive comparison; emoji detection; the hashtag
// character pattern; fuzzy substring matching by substitution distance; range enumeration;
// base-36 text; and hex digests. Categories of the platform string are free functions taking
// the receiver first. Ranges and lengths count UTF-16 code units, as the platform string does.
//
// All are pure functions of their inputs; the e-mail, emoji and hashtag expressions are compiled
// once per process (thread-safe).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/objects/object.h"
#include "platform/text/text.h"

namespace widgetsupport {

using platform::Ref;
using platform::String;
using TextRange = platform::text::Range;
using Regex = platform::text::Regex;

/// `NSNotFound` as a range location.
inline constexpr size_t kTextNotFound = SIZE_MAX;

// --- CleanFields ----------------------------------------------------------------------------

/// "a-z0-9_.@" when a leading "@" is allowed, "a-z0-9_." otherwise.
[[nodiscard]] Ref<String> usernameRegexCharacterSetWithPrefixAllowed(bool prefixAllowed);
/// Whether the whole string is made of the class's characters ("^[class]+$", case-insensitive):
/// NO for the empty string and for a class that does not compile.
[[nodiscard]] bool validateWithRegexCharacterSet(const String& string, const String& characterClass);
/// Every character outside the class (case-insensitive) removed; the string unchanged when the
/// class does not compile.
[[nodiscard]] Ref<String> stringByRemovingCharactersMatchingRegexCharacterSet(const String& string,
                                                                             const String& characterClass);
/// The two methods above for the user-name class, whose letters are the ASCII letters of either
/// case only (no character that merely case-folds into the class).
[[nodiscard]] bool validateUsernameWithPrefixAllowed(const String& string, bool prefixAllowed);
[[nodiscard]] Ref<String> stringByRemovingInvalidUsernameCharactersPrefixAllowed(const String& string,
                                                                                bool prefixAllowed);
/// " " → "_", "Œ" → "OE", "œ" → "oe", "Æ" → "AE", "æ" → "ae", then combining marks stripped.
[[nodiscard]] Ref<platform::MutableString> stringByTransformingInvalidUsernameCharacters(const String& string);
[[nodiscard]] Ref<platform::MutableString> stringByStripingCombiningMarks(const String& string);
/// The rest after a leading run of white space and "@" characters; a copy when there is none.
[[nodiscard]] Ref<String> stringAfterRemovingLeadingWhitespaceAndAtCharacters(const String& string);
/// The first leading run of white space removed.
[[nodiscard]] Ref<String> stringByRemovingLeadingSpaces(const String& string);
/// No space, "(", ")", ",", ":", ";", "<", ">", "[", "]", "\"" or "\\".
[[nodiscard]] bool containsOnlyValidEmailCharacters(const String& string);
/// The compiled e-mail pattern (no options).
[[nodiscard]] const std::shared_ptr<const Regex>& emailRegex();
/// Non-empty, only valid e-mail characters, and the lower-cased string is one whole match of the
/// e-mail pattern.
[[nodiscard]] bool isValidEmail(const String& string);
/// The first check-mark symbol (U+2611, U+2705, U+2713, U+2714), location kTextNotFound when none.
[[nodiscard]] TextRange rangeOfInvalidNameCharacters(const String& string);
[[nodiscard]] bool containsOnlyValidNameCharacters(const String& string);
/// Every check-mark symbol removed (a name keeps no badge-like mark however many it had).
[[nodiscard]] Ref<String> stringByRemovingInvalidNameCharacters(const Ref<String>& string);
/// The number of composed character sequences.
[[nodiscard]] size_t composedCharacterLength(const String& string);

// --- Compare --------------------------------------------------------------------------------

/// 129: case-insensitive (1) and diacritic-insensitive (128).
[[nodiscard]] constexpr unsigned insensitiveCompareOptions() { return 129; }
/// -1, 0 or 1.
[[nodiscard]] int insensitiveCompare(const String& string, const String& other);
/// Whether the string's first min(prefix length, length) units compare equal to the prefix,
/// ignoring case and diacritics.
[[nodiscard]] bool hasInsensitivePrefix(const String& string, const String& prefix);
[[nodiscard]] Ref<String> insensitiveString(const String& string);

// --- Emoji ----------------------------------------------------------------------------------

/// The emoji alternation of the emoji expressions (generated from the Unicode emoji data).
[[nodiscard]] const std::u16string& emojiAlternation();
/// Every composed character is wholly an emoji (with variation selectors and joiners); YES for
/// the empty string.
[[nodiscard]] bool containsOnlyEmoji(const String& string);
/// 0 when every composed character is white space, a variation selector, a joiner or an emoji
/// (the empty string included), 1 otherwise.
[[nodiscard]] long textType(const String& string);
/// The composed characters that are emoji, in order.
[[nodiscard]] Ref<platform::Array> containedEmojis(const String& string);
/// NO for a limit of 0 or less; otherwise whether the first `limit` composed characters (or all,
/// when fewer) are emoji. Characters after the limit are not looked at.
[[nodiscard]] bool containsOnlyEmojiWithLimit(const String& string, int32_t limit);
/// YES for no composed character or exactly one that is an emoji.
[[nodiscard]] bool containsOnlySingleEmoji(const String& string);

// --- Hashtags -------------------------------------------------------------------------------

/// "[\w_]|" followed by the emoji alternation (built once).
[[nodiscard]] const Ref<String>& hashtagAllowedCharactersRegexPattern();
/// A new expression (case-insensitive) for a whole hashtag body: allowed characters, "゛" and
/// the six ideographs "⼀", "⼁", "⼃", "⼂", "乛", "問".
[[nodiscard]] std::shared_ptr<const Regex> hashtagAllowedCharactersRegex();

// --- Subsequence ----------------------------------------------------------------------------

/// Whether the UTF-16 units of `substring` occur in the string in order (exact comparison).
[[nodiscard]] bool isSubsequenceWithSubstring(const String& string, const String& substring);
/// The fewest substitutions that turn `substring` into some subsequence of the string: 0 for an
/// empty substring, INT64_MAX when the substring is longer than the string.
[[nodiscard]] int64_t minSubstitutionEditDistanceForSubstring(const String& string, const String& substring);
[[nodiscard]] int64_t minSubstitutionEditDistance(std::u16string_view s, std::u16string_view t);
/// NO when the substring is longer; both lower-cased; a substring under 3 units needs only be a
/// subsequence, a longer one a distance of at most `maxEditDistance`.
[[nodiscard]] bool isCaseInsensitiveStringContentMatchForSubstring(const String& string, const String& substring,
                                                                   int64_t maxEditDistance);
/// `editDistance` -1 means plain containment; any other value the case-insensitive content match.
[[nodiscard]] bool isMatchWithSubstring(const String& string, const String& substring, int64_t editDistance);

// --- Substrings -----------------------------------------------------------------------------

/// Calls `block` for every occurrence of `needle`, overlapping ones included, each search
/// starting one unit after the previous match's start. `options` may hold case- (1) and
/// diacritic-insensitivity (128); such a comparison is made over windows of the needle's length.
void enumerateRangesOfString(const String& string, const String& needle, unsigned options,
                             const std::function<void(TextRange)>& block);

// --- Base36 ---------------------------------------------------------------------------------

/// "0123456789abcdefghijklmnopqrstuvwxyz".
inline constexpr char kBase36Alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
/// The value of base-36 text (either case) in decimal; null for a character outside the
/// alphabet or a value above 2^64 − 1. The empty string is "0".
[[nodiscard]] Ref<String> decodeBase36String(const String& string);
/// YES: `decodeBase36String`. NO: the same value summed per position in integer arithmetic,
/// for lower-case digits only, as a signed 64-bit decimal; null for any other character or a
/// value above 2^63 − 1.
[[nodiscard]] Ref<String> decodeBase32String(const String& string, bool useBase36Decoding);
/// `encodeBase36String`: the text's `longLongValue` taken as an unsigned 64-bit number, in
/// lower-case base 36. Zero, and text that does not read as a number, give the empty string; a
/// negative value is encoded as its two's complement.
[[nodiscard]] Ref<String> encodeBase36String(const String& string);

// --- Encryption -----------------------------------------------------------------------------

/// Lower-case hex of the digest of the UTF-8 bytes (32 and 64 characters).
[[nodiscard]] Ref<String> MD5(const String& string);
[[nodiscard]] Ref<String> SHA256(const String& string);

}  // namespace widgetsupport
