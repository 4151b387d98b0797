// The attributed format scan works on the UTF-16 text of a mutable attributed string, replacing
// specifiers in place and going on after each insertion, so "%" inside an argument is never read
// as a specifier.
#include "widgetsupport/services/attributed_format.h"

#include <optional>

namespace widgetsupport {
namespace {

using platform::text::Range;

// Fills attributed-string formats and trims attributed strings. specifierAt classifies the text at
// each "%" for both the replacing scan and the counting one, so the two agree on what a specifier
// is. attributedStringWithFormatArguments counts first, checks that many arguments, then hands
// them to attributedStringWithFormat. Positions and lengths are in UTF-16 units throughout;
// trimming stands apart and joins surrogate pairs before testing a character.
struct Specifier {
  enum Kind { kPercent, kSequential, kPositional, kNone } kind = kNone;
  size_t length = 0;        // characters from the "%"
  size_t position = 0;      // N of "%N$@"; 0 when N does not fit
};

// The specifier starting at `text[at]` ("%"), which has at least one character after it.
Specifier specifierAt(std::u16string_view text, size_t at) {
  const char16_t next = text[at + 1];
  if (next == u'%') return {Specifier::kPercent, 2, 0};
  if (next == u'@') return {Specifier::kSequential, 2, 0};
  size_t j = at + 1, n = 0;
  bool fits = true;
  while (j < text.size() && text[j] >= u'0' && text[j] <= u'9') {
    const size_t digit = text[j] - u'0';
    // Tests for overflow before multiplying. `fits` never turns true again, so whatever `n` holds
    // after that is not used, but the digits are still consumed to find the end of the specifier.
    if (n > (SIZE_MAX - digit) / 10) fits = false;
    else n = n * 10 + digit;
    ++j;
  }
  // At least one digit is required, so "%$@" is plain text. For "%12$@" at 0, j stops at 3 on the
  // "$" and the length is 3 + 2 - 0 = 5.
  if (j > at + 1 && j + 1 < text.size() && text[j] == u'$' && text[j + 1] == u'@')
    return {Specifier::kPositional, j + 2 - at, fits ? n : 0};
  return {};
}

}  // namespace

Ref<platform::AttributedString> attributedStringWithFormat(const Ref<platform::String>& format,
                                                           const Ref<platform::Dictionary>& attributes,
                                                           const Ref<platform::Array>& formatArguments) {
  if (!format) return nullptr;
  auto result = std::make_shared<platform::MutableAttributedString>(format->utf16(), attributes);
  const size_t count = formatArguments ? formatArguments->count() : 0;
  size_t sequential = 0;
  // The length is read again on each turn because replacements change it. A "%" that is the last
  // character ends the loop and stays as it is.
  for (size_t at = 0; at + 1 < result->length();) {
    if (result->text()[at] != u'%') {
      ++at;
      continue;
    }
    const Specifier spec = specifierAt(result->text(), at);
    if (spec.kind == Specifier::kPercent) {
      // Deletes the second "%" and steps past the first, so "%%@" yields the literal text "%@" and
      // is not scanned again as a specifier.
      result->deleteCharactersInRange(Range{at + 1, 1});
      at += 1;
      continue;
    }
    if (spec.kind == Specifier::kNone) {
      at += 1;
      continue;
    }
    size_t index;
    if (spec.kind == Specifier::kSequential) {
      // Positional specifiers do not move this counter: "%@ %1$@ %@" reads arguments 1, 1 and 2.
      index = sequential++;
    } else {
      if (spec.position == 0) return nullptr;  // "%0$@" or a number past any argument list
      index = spec.position - 1;
    }
    // Also covers a null argument array, whose count was taken as 0.
    if (index >= count) return nullptr;
    auto argument = platform::cast<platform::AttributedString>(formatArguments->objectAtIndex(index));
    if (!argument) return nullptr;
    result->replaceCharactersInRange(Range{at, spec.length}, argument->text());
    // Run positions are relative to the argument, so they are shifted by `at`: a run at 2 in an
    // argument inserted at 5 is set at 7.
    for (const auto& run : argument->runs())
      result->setAttributes(run.attributes, Range{at + run.range.location, run.range.length});
    // An empty argument leaves `at` unchanged, yet the loop still advances, since the specifier
    // itself is gone.
    at += argument->length();
  }
  return platform::cast<platform::AttributedString>(result->copy());
}

size_t attributedFormatArgumentCount(const platform::String& format) {
  const std::u16string text = format.utf16();
  size_t count = 0;
  for (size_t at = 0; at + 1 < text.size();) {
    if (text[at] != u'%') {
      ++at;
      continue;
    }
    const Specifier spec = specifierAt(text, at);
    // Counts specifiers, not distinct arguments: "%1$@ %1$@" gives 2.
    if (spec.kind == Specifier::kSequential || spec.kind == Specifier::kPositional) ++count;
    // A stray "%" is passed alone, so the specifier right after it in "%5%@" is still found.
    at += spec.kind == Specifier::kNone ? 1 : spec.length;
  }
  return count;
}

Ref<platform::AttributedString> attributedStringWithFormatArguments(const Ref<platform::String>& format,
                                                                    const Ref<platform::Dictionary>& attributes,
                                                                    const std::vector<platform::Id>& arguments) {
  if (!format) return nullptr;
  const size_t wanted = attributedFormatArgumentCount(*format);
  // A variable argument list has no end marker: reading more than were passed is refused.
  if (arguments.size() < wanted) return nullptr;
  std::vector<platform::Id> read;
  for (size_t i = 0; i < wanted; ++i) {
    if (!platform::cast<platform::AttributedString>(arguments[i])) return nullptr;
    read.push_back(arguments[i]);
  }
  return attributedStringWithFormat(format, attributes, std::make_shared<platform::Array>(std::move(read)));
}

Ref<platform::AttributedString> qm_attributedStringByTrimming(const Ref<platform::AttributedString>& string,
                                                              const CharacterTest& inSet) {
  const std::u16string& text = string->text();
  std::optional<size_t> start;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t from = i;
    char32_t c = text[i++];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An
    // unpaired surrogate is tested as it stands.
    if (c >= 0xD800 && c <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00);
    if (!inSet || !inSet(c)) {
      if (!start) start = from;
      // Moves on with each character outside the set, so inner ones survive: trimming spaces from
      // "  ab c " gives start 2 and end 6, the text "ab c".
      end = i;
    }
  }
  if (!start) return string->attributedSubstringFromRange(Range{0, text.size()});
  return string->attributedSubstringFromRange(Range{*start, end - *start});
}

}  // namespace widgetsupport
