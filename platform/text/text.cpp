// ICU's C interface behind platform/text/text.h. Regular expressions keep a small pool of
// cloned matchers, so concurrent searches never share one and a search allocates nothing.
#include "platform/text/text.h"
#include "platform/core/mutex.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <stdexcept>

namespace platform::text {
namespace {

const UChar* u(std::u16string_view text) { return reinterpret_cast<const UChar*>(text.data()); }
UChar* u(std::u16string& text) { return reinterpret_cast<UChar*>(text.data()); }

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
  std::u16string out(text.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = call(u(out), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = call(u(out), static_cast<int32_t>(out.size()), &status);
  }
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
  static const UNormalizer2* const form = unorm2_getNFDInstance(&status);
  return form;
}

const UNormalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  static const UNormalizer2* const form = unorm2_getNFCInstance(&status);
  return form;
}

std::u16string withoutNonspacingMarks(std::u16string_view text) {
  std::u16string decomposed = normalize(nfd(), text);
  std::u16string kept;
  kept.reserve(decomposed.size());
  for (size_t i = 0; i < decomposed.size();) {
    UChar32 c;
    const size_t start = i;
    U16_NEXT(decomposed.data(), i, decomposed.size(), c);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(decomposed, start, i - start);
  }
  return normalize(nfc(), kept);
}

}  // namespace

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
  return std::shared_ptr<const Regex>(new Regex(std::move(impl)));
}

std::optional<Range> Regex::firstMatch(std::u16string_view text, Range range) const {
  const size_t start = std::min(range.location, text.size());
  const size_t end = start + std::min(range.length, text.size() - start);
  Impl::Lease lease = impl_->lease();
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(lease.re, u(text), static_cast<int32_t>(text.size()), &status);
  uregex_setRegion(lease.re, static_cast<int32_t>(start), static_cast<int32_t>(end), &status);
  const bool found = uregex_findNext(lease.re, &status);
  std::optional<Range> result;
  if (U_SUCCESS(status) && found) {
    const int32_t from = uregex_start(lease.re, 0, &status);
    const int32_t to = uregex_end(lease.re, 0, &status);
    if (U_SUCCESS(status)) result = Range{static_cast<size_t>(from), static_cast<size_t>(to - from)};
  }
  // The matcher must not keep pointing at the caller's text once it is back in the pool.
  status = U_ZERO_ERROR;
  uregex_setText(lease.re, u(std::u16string_view(u"")), 0, &status);
  return result;
}

std::u16string Regex::replacingMatches(std::u16string_view text, std::u16string_view replacement) const {
  Impl::Lease lease = impl_->lease();
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(lease.re, u(text), static_cast<int32_t>(text.size()), &status);
  std::u16string out = convert(text, [&](UChar* dest, int32_t capacity, UErrorCode* st) {
    uregex_reset(lease.re, 0, st);
    return uregex_replaceAll(lease.re, u(replacement), static_cast<int32_t>(replacement.size()), dest, capacity, st);
  });
  status = U_ZERO_ERROR;
  uregex_setText(lease.re, u(std::u16string_view(u"")), 0, &status);
  return out;
}

std::vector<Range> composedCharacterRanges(std::u16string_view text) {
  std::vector<Range> ranges;
  if (text.empty()) return ranges;
  // Opening a break iterator loads its rules; one per thread is kept and pointed at each text.
  struct Iterator {
    UBreakIterator* it = nullptr;
    ~Iterator() {
      if (it) ubrk_close(it);
    }
  };
  // Per thread: an ICU iterator is not safe to share, and opening one per call reloads its rules.
  thread_local Iterator cached;
  UErrorCode status = U_ZERO_ERROR;
  if (!cached.it) {
    cached.it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("text: ") + u_errorName(status));
  }
  ubrk_setText(cached.it, u(text), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("text: ") + u_errorName(status));
  int32_t from = ubrk_first(cached.it);
  for (int32_t to = ubrk_next(cached.it); to != UBRK_DONE; from = to, to = ubrk_next(cached.it))
    ranges.push_back(Range{static_cast<size_t>(from), static_cast<size_t>(to - from)});
  ubrk_setText(cached.it, u(std::u16string_view(u"")), 0, &status);
  return ranges;
}

std::u16string fold(std::u16string_view text, unsigned options) {
  std::u16string out(text);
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
  const int c = fold(a, options).compare(fold(b, options));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::u16string stripCombiningMarks(std::u16string_view text) { return withoutNonspacingMarks(text); }

std::u16string lowercase(std::u16string_view text) {
  return convert(text, [&](UChar* dest, int32_t capacity, UErrorCode* status) {
    return u_strToLower(dest, capacity, u(text), static_cast<int32_t>(text.size()), "", status);
  });
}

std::u16string uppercase(std::u16string_view text) {
  return convert(text, [&](UChar* dest, int32_t capacity, UErrorCode* status) {
    return u_strToUpper(dest, capacity, u(text), static_cast<int32_t>(text.size()), "", status);
  });
}

bool isWhitespaceOrNewline(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace platform::text
