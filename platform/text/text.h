// Unicode text services (the platform string's regular expressions, composed characters,
// folding and transforms, paragraph direction) over ICU. Text is UTF-16, as the platform string
// indexes it, and ranges count UTF-16 code units, except in the calls that take UTF-8 (the
// drawing layer's text), whose ranges count bytes. Every call is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

struct Range {  // `NSRange`
  size_t location = 0;
  size_t length = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

/// `NSRegularExpressionOptions` bits.
enum RegexOption : unsigned {
  kRegexCaseInsensitive = 1,
  kRegexAllowCommentsAndWhitespace = 2,
  kRegexIgnoreMetacharacters = 4,
  kRegexDotMatchesLineSeparators = 8,
  kRegexAnchorsMatchLines = 16,
  kRegexUseUnixLineSeparators = 32,
  kRegexUseUnicodeWordBoundaries = 64,
};

/// A compiled regular expression (`NSRegularExpression`), ICU syntax. Immutable once made and
/// shared across threads; each search borrows a matcher of its own.
class Regex {
 public:
  /// Null when the pattern does not compile; `error` (when given) receives ICU's reason.
  [[nodiscard]] static std::shared_ptr<const Regex> make(std::u16string_view pattern, unsigned options,
                                                         std::string* error = nullptr);
  /// The first match inside `range` of `text` (anchors and look-around see only that range),
  /// or nullopt. A range past the end of the text is cut to it.
  [[nodiscard]] std::optional<Range> firstMatch(std::u16string_view text, Range range) const;
  [[nodiscard]] std::optional<Range> firstMatch(std::u16string_view text) const {
    return firstMatch(text, Range{0, text.size()});
  }
  /// Every match replaced by `replacement` ("$1" refers to a group; "\$" is a literal "$").
  [[nodiscard]] std::u16string replacingMatches(std::u16string_view text, std::u16string_view replacement) const;

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  struct Impl;

 private:
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The ranges of the composed character sequences (extended grapheme clusters) of `text`, in
/// order; none for empty text.
[[nodiscard]] std::vector<Range> composedCharacterRanges(std::u16string_view text);
/// `rangeOfComposedCharacterSequencesForRange:`: `range` (cut to the text) widened to whole
/// composed character sequences: from the last boundary at or before its start to the first at or
/// after its end. An empty range inside a sequence gives that sequence; so the start of
/// `composedCharacterRange(text, {n, 0})` is where a cut that keeps at most n units falls, and the
/// end of `composedCharacterRange(text, {0, n})` where one that keeps at least n units falls.
[[nodiscard]] Range composedCharacterRange(std::u16string_view text, Range range);
/// The same over UTF-8 text, the range in bytes.
[[nodiscard]] Range composedCharacterRange(std::string_view utf8, Range range);

/// Whether a paragraph (UTF-8) runs right to left, by the bidirectional algorithm's rules P2 and
/// P3: it takes the direction of its first strong character (bidirectional class L, R or AL),
/// skipping every character between an isolate initiator (LRI, RLI, FSI) and its matching PDI
/// (to the end of the paragraph when none matches). Embedding and override controls (LRE, RLE,
/// LRO, RLO, PDF) are not strong. Without a strong character, left to right.
[[nodiscard]] bool isRightToLeftParagraph(std::string_view utf8);

/// `NSStringCompareOptions` bits used by folding and comparison.
enum CompareOption : unsigned {
  kCompareCaseInsensitive = 1,
  kCompareDiacriticInsensitive = 128,
};

/// `stringByFoldingWithOptions:locale:` with no locale: case folding (full, locale-independent)
/// with kCompareCaseInsensitive, and combining marks removed after canonical decomposition with
/// kCompareDiacriticInsensitive; the result is recomposed (NFC). Other bits are ignored.
[[nodiscard]] std::u16string fold(std::u16string_view text, unsigned options);
/// `compare:options:` over the two folded texts, by code units: -1, 0 or 1.
[[nodiscard]] int compare(std::u16string_view a, std::u16string_view b, unsigned options);

/// The strip-combining-marks transform: canonical decomposition, every nonspacing mark removed,
/// recomposition ("é" gives "e", "ñ" gives "n").
[[nodiscard]] std::u16string stripCombiningMarks(std::u16string_view text);

/// Locale-independent full case mapping ("ß" upper-cases to "SS").
[[nodiscard]] std::u16string lowercase(std::u16string_view text);
[[nodiscard]] std::u16string uppercase(std::u16string_view text);

/// Unicode White_Space, the `whitespaceAndNewlineCharacterSet`.
[[nodiscard]] bool isWhitespaceOrNewline(char32_t c);

}  // namespace platform::text
