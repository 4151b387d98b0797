// ICU's C interface behind platform/text/text.h. Regular expressions keep a small pool of
// cloned matchers, so concurrent searches never share one and a search allocates nothing.
#include "platform/base/mutex.h"
#include "platform/text/text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <stdexcept>

namespace platform::text {
namespace {

// Passes text to ICU and turns its buffers, error codes and iterators into strings, ranges and
// exceptions. Calls that produce text go through convert, which retries when ICU asks for more
// room; folding, comparison and mark stripping build on it. Regex searches lease a matcher from
// the expression's pool, while cluster lookups use one break iterator per thread, lent to one text
// at a time. Lengths and offsets are size_t outside and mostly int32_t at the ICU boundary.
const UChar* u(std::u16string_view text) { return reinterpret_cast<const UChar*>(text.data()); }
UChar* u(std::u16string& text) { return reinterpret_cast<UChar*>(text.data()); }

// The bits are translated one by one because the two sets of values differ: 1 means
// case-insensitive here but Unix lines in ICU. Bits not listed are dropped.
uint32_t icuFlags(unsigned options) {
  uint32_t flags = 0;
  if (options & kRegexCaseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options & kRegexAllowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
  if (options & kRegexIgnoreMetacharacters) flags |= UREGEX_LITERAL;
  if (options & kRegexDotMatchesLineSeparators) flags |= UREGEX_DOTALL;
  if (options & kRegexAnchorsMatchLines) flags |= UREGEX_MULTILINE;
  if (options & kRegexUseUnixLineSeparators) flags |= UREGEX_UNIX_LINES;
  if (options & kRegexUseUnicodeWordBoundaries) flags |= UREGEX_UWORD;
  return flags;
}

// Runs an ICU conversion that may need a larger buffer than the input.
template <typename F>
std::u16string convert(std::u16string_view text, F&& call) {
  // The eight spare units let a slightly longer result fit at the first try. Upper-casing twenty
  // "ß" needs 40 units but gets 28, so it takes the second call.
  std::u16string out(text.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = call(u(out), static_cast<int32_t>(out.size()), &status);
  // On overflow ICU still returns the full length needed, so one retry at that size suffices. The
  // status has to be cleared first, because ICU functions do nothing when entered with a failure
  // code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = call(u(out), static_cast<int32_t>(out.size()), &status);
  }
  // An exactly filled buffer only raises a "not terminated" warning, which U_FAILURE does not
  // count as an error.
  if (U_FAILURE(status)) throw std::runtime_error(std::string("text: ") + u_errorName(status));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::u16string normalize(const UNormalizer2* form, std::u16string_view text) {
  return convert(text, [&](UChar* dest, int32_t capacity, UErrorCode* status) {
    return unorm2_normalize(form, u(text), static_cast<int32_t>(text.size()), dest, capacity, status);
  });
}

const UNormalizer2* nfd() {
  UErrorCode status = U_ZERO_ERROR;
  // The normalizer is a shared instance owned by ICU, so it is never closed here.
  static const UNormalizer2* const form = unorm2_getNFDInstance(&status);
  return form;
}

const UNormalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  static const UNormalizer2* const form = unorm2_getNFCInstance(&status);
  return form;
}

// Decomposing first turns an accented letter into a base letter plus separate marks, which can
// then be dropped by category. Recomposing at the end rejoins what was split but kept, such as
// Hangul syllables. Spacing and enclosing marks stay.
std::u16string withoutNonspacingMarks(std::u16string_view text) {
  std::u16string decomposed = normalize(nfd(), text);
  std::u16string kept;
  kept.reserve(decomposed.size());
  for (size_t i = 0; i < decomposed.size();) {
    UChar32 c;
    const size_t start = i;
    // Advances i by one or two units, so the slice from start to i copies a surrogate pair whole.
    U16_NEXT(decomposed.data(), i, decomposed.size(), c);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(decomposed, start, i - start);
  }
  return normalize(nfc(), kept);
}

}  // namespace

// The prototype is only cloned, never searched with. Idle holds the matchers not on loan, so the
// pool grows to the largest number of searches that ran at once.
struct Regex::Impl {
  URegularExpression* prototype = nullptr;
  platform::Mutex mutex;
  std::vector<URegularExpression*> idle KV_GUARDED_BY(mutex);

  ~Impl() {
    for (URegularExpression* r : idle) uregex_close(r);
    uregex_close(prototype);
  }

  // A matcher for one search; returned to the pool by the guard.
  struct Lease {
    Impl* owner;
    URegularExpression* re;
    // Returning the matcher in the destructor covers exceptions too. A Lease must not be copied,
    // or the same matcher would enter the pool twice; lease() returns it as a temporary, which
    // C++17 constructs in place.
    ~Lease() {
      platform::MutexLock lock(owner->mutex);
      owner->idle.push_back(re);
    }
  };

  Lease lease() {
    {
      platform::MutexLock lock(mutex);
      if (!idle.empty()) {
        URegularExpression* re = idle.back();
        idle.pop_back();
        return Lease{this, re};
      }
    }
    // The lock is already released here, so cloning does not hold up other searches.
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression* re = uregex_clone(prototype, &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("regex: ") + u_errorName(status));
    return Lease{this, re};
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::~Regex() = default;

std::shared_ptr<const Regex> Regex::make(std::u16string_view pattern, unsigned options, std::string* error) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  URegularExpression* re =
      uregex_open(u(pattern), static_cast<int32_t>(pattern.size()), icuFlags(options), &parseError, &status);
  if (U_FAILURE(status)) {
    if (error)
      *error = std::string(u_errorName(status)) + " at offset " + std::to_string(parseError.offset);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->prototype = re;
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const Regex>(new Regex(std::move(impl)));
}

std::optional<Range> Regex::firstMatch(std::u16string_view text, Range range) const {
  // For a text of 10 units, {8,5} becomes 8 to 10, and {12,3} becomes the empty region at 10.
  // Limiting the length to what remains keeps the sum from wrapping.
  const size_t start = std::min(range.location, text.size());
  const size_t end = start + std::min(range.length, text.size() - start);
  Impl::Lease lease = impl_->lease();
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(lease.re, u(text), static_cast<int32_t>(text.size()), &status);
  // The region must be set after the text, since setting a text resets it. The status runs through
  // all these calls and is tested once; a search that fails in ICU is reported as no match.
  uregex_setRegion(lease.re, static_cast<int32_t>(start), static_cast<int32_t>(end), &status);
  const bool found = uregex_findNext(lease.re, &status);
  std::optional<Range> result;
  if (U_SUCCESS(status) && found) {
    // Group 0 is the whole match. ICU gives its offsets from the start of the text, not of the
    // region, so they need no shift.
    const int32_t from = uregex_start(lease.re, 0, &status);
    const int32_t to = uregex_end(lease.re, 0, &status);
    if (U_SUCCESS(status)) result = Range{static_cast<size_t>(from), static_cast<size_t>(to - from)};
  }
  // The matcher must not keep pointing at the caller's text once it is back in the pool.
  status = U_ZERO_ERROR;
  // The status is cleared first, or ICU would skip this call after a failed search. The lease is
  // still held here, so no other thread can have the matcher yet.
  uregex_setText(lease.re, u(std::u16string_view(u"")), 0, &status);
  return result;
}

std::u16string Regex::replacingMatches(std::u16string_view text, std::u16string_view replacement) const {
  Impl::Lease lease = impl_->lease();
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(lease.re, u(text), static_cast<int32_t>(text.size()), &status);
  // The callback may run twice when the buffer is too small, so each attempt starts again from
  // index 0.
  std::u16string out = convert(text, [&](UChar* dest, int32_t capacity, UErrorCode* st) {
    uregex_reset(lease.re, 0, st);
    return uregex_replaceAll(lease.re, u(replacement), static_cast<int32_t>(replacement.size()), dest, capacity, st);
  });
  status = U_ZERO_ERROR;
  uregex_setText(lease.re, u(std::u16string_view(u"")), 0, &status);
  return out;
}

namespace {

// The thread's character (grapheme cluster) break iterator, pointed at a text for one call and
// at no text again afterwards. Per thread: an ICU iterator is not safe to share, and opening one
// per call reloads its rules.
class CharacterBreaks {
 public:
  // Instances on one thread share its iterator, so only one may be in use at a time; a second
  // would redirect the first to its own text.
  explicit CharacterBreaks(std::u16string_view text) : it_(iterator()) {
    UErrorCode status = U_ZERO_ERROR;
    ubrk_setText(it_, u(text), static_cast<int32_t>(text.size()), &status);
    check(status);
  }
  explicit CharacterBreaks(std::string_view utf8) : it_(iterator()) {
    UErrorCode status = U_ZERO_ERROR;
    // Over UTF-8 the iterator's positions are byte offsets, which lets the boundary helpers below
    // serve both encodings.
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    check(status);
    ubrk_setUText(it_, text, &status);  // the iterator keeps a clone of its own
    utext_close(text);
    // Tested only after the close, so the UText is released even when attaching it failed.
    check(status);
  }
  ~CharacterBreaks() {
    UErrorCode status = U_ZERO_ERROR;
    // The literal has static storage, so the pointer the idle iterator keeps stays valid.
    ubrk_setText(it_, u(std::u16string_view(u"")), 0, &status);
  }
  CharacterBreaks(const CharacterBreaks&) = delete;
  CharacterBreaks& operator=(const CharacterBreaks&) = delete;

  UBreakIterator* get() const { return it_; }

  // The last boundary at or before `offset` (a text position).
  size_t atOrBefore(size_t offset) const {
    // The test also moves the iterator. With boundaries 0, 2 and 3, offset 1 is no boundary and
    // leaves it on 2; stepping back gives 0.
    if (ubrk_isBoundary(it_, static_cast<int32_t>(offset))) return offset;
    // Now on the first boundary after `offset`; none lies between `offset` and it.
    return static_cast<size_t>(ubrk_previous(it_));
  }
  // The first boundary at or after `offset` (a text position).
  size_t atOrAfter(size_t offset) const {
    // A failed test has already moved the iterator to the next boundary, so its current position
    // is the answer.
    if (ubrk_isBoundary(it_, static_cast<int32_t>(offset))) return offset;
    return static_cast<size_t>(ubrk_current(it_));
  }

 private:
  static void check(UErrorCode status) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string("text: ") + u_errorName(status));
  }
  static UBreakIterator* iterator() {
    struct Owner {
      UBreakIterator* it = nullptr;
      ~Owner() {
        if (it) ubrk_close(it);
      }
    };
    // Per thread: an iterator holds the text it walks and is not safe to share; one per thread
    // is made once and used without a lock.
    thread_local Owner owner;
    // Opened on the thread's first use; the owner closes it when the thread ends.
    if (!owner.it) {
      UErrorCode status = U_ZERO_ERROR;
      owner.it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
      check(status);
    }
    return owner.it;
  }

  UBreakIterator* it_;
};

template <typename View>
Range widenedToComposedCharacters(View text, Range range) {
  const size_t start = std::min(range.location, text.size());
  const size_t end = start + std::min(range.length, text.size() - start);
  if (text.empty()) return Range{};
  const CharacterBreaks breaks(text);
  // With boundaries 0, 1, 3 and 4, the range {2,0} widens to {1,2} and {0,2} to {0,3}. Each helper
  // repositions the iterator itself, so neither depends on where the other left it.
  const size_t from = breaks.atOrBefore(start);
  const size_t to = breaks.atOrAfter(end);
  return Range{from, to - from};
}

}  // namespace

std::vector<Range> composedCharacterRanges(std::u16string_view text) {
  std::vector<Range> ranges;
  if (text.empty()) return ranges;
  const CharacterBreaks breaks(text);
  int32_t from = ubrk_first(breaks.get());
  // Each boundary ends one cluster and starts the next, so the ranges tile the text: "e" with a
  // combining accent, then "x", gives {0,2} and {2,1}.
  for (int32_t to = ubrk_next(breaks.get()); to != UBRK_DONE; from = to, to = ubrk_next(breaks.get()))
    ranges.push_back(Range{static_cast<size_t>(from), static_cast<size_t>(to - from)});
  return ranges;
}

Range composedCharacterRange(std::u16string_view text, Range range) { return widenedToComposedCharacters(text, range); }

Range composedCharacterRange(std::string_view utf8, Range range) { return widenedToComposedCharacters(utf8, range); }

bool isRightToLeftParagraph(std::string_view utf8) {
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  size_t openIsolates = 0;  // initiators not yet matched by a PDI
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // Moves i past ill-formed bytes too and reports them as a negative value, so the loop always
    // advances.
    U8_NEXT(p, i, length, c);
    if (c < 0) continue;  // an ill-formed sequence has no direction
    switch (u_charDirection(c)) {
      case U_LEFT_TO_RIGHT:
        // A strong character decides only outside isolates: Hebrew between RLI and PDI followed by
        // "a" gives left to right.
        if (openIsolates == 0) return false;
        break;
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC:
        if (openIsolates == 0) return true;
        break;
      case U_LEFT_TO_RIGHT_ISOLATE:
      case U_RIGHT_TO_LEFT_ISOLATE:
      case U_FIRST_STRONG_ISOLATE:
        ++openIsolates;
        break;
      case U_POP_DIRECTIONAL_ISOLATE:
        // A PDI without an initiator is ignored; decrementing zero would wrap the unsigned count
        // and hide all later strong characters.
        if (openIsolates > 0) --openIsolates;
        break;
      default:
        break;
    }
  }
  return false;
}

std::u16string fold(std::u16string_view text, unsigned options) {
  std::u16string out(text);
  // Marks go before case is folded, so "École" with both options becomes "ecole". With neither
  // option the text comes back unchanged.
  if (options & kCompareDiacriticInsensitive) out = withoutNonspacingMarks(out);
  if (options & kCompareCaseInsensitive) {
    const std::u16string source = out;
    out = convert(source, [&](UChar* dest, int32_t capacity, UErrorCode* status) {
      return u_strFoldCase(dest, capacity, u(source), static_cast<int32_t>(source.size()), U_FOLD_CASE_DEFAULT,
                           status);
    });
  }
  return out;
}

int compare(std::u16string_view a, std::u16string_view b, unsigned options) {
  // Full folding can change lengths, so "Straße" and "STRASSE" compare equal when case is ignored.
  // Ordering by code unit puts surrogate pairs before U+E000 to U+FFFF, unlike code point order.
  const int c = fold(a, options).compare(fold(b, options));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::u16string stripCombiningMarks(std::u16string_view text) { return withoutNonspacingMarks(text); }

std::u16string lowercase(std::u16string_view text) {
  return convert(text, [&](UChar* dest, int32_t capacity, UErrorCode* status) {
    // The empty locale name selects ICU's root rules; null would select the process default, where
    // Turkish, for one, maps "I" to a dotless i.
    return u_strToLower(dest, capacity, u(text), static_cast<int32_t>(text.size()), "", status);
  });
}

std::u16string uppercase(std::u16string_view text) {
  return convert(text, [&](UChar* dest, int32_t capacity, UErrorCode* status) {
    return u_strToUpper(dest, capacity, u(text), static_cast<int32_t>(text.size()), "", status);
  });
}

// This property includes the no-break space U+00A0 but not the zero-width space U+200B.
bool isWhitespaceOrNewline(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace platform::text
