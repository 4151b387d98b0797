// brindle::format: expands "{}" placeholders with an optional format spec
// ("{key:[[fill]align][sign][#][0][width][,][.precision][.][presentation]}").
//
// Arguments are texts (std::string, std::string_view, C strings) and integers; an integer can
// also supply a dynamic width ("{:*}"). A text argument indexed by a key ("{0[1]:x}") formats the
// byte at that position as an integer. Every error throws BadFormatArg (exception.h), except a
// byte position past the end of a text, which throws std::out_of_range; the output keeps whatever
// was appended before the failing placeholder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace brindle {

// One placeholder's format spec, parsed from the text between its braces.
struct FormatSpec {
  enum class Align : unsigned char { kDefault, kLeft, kRight, kPadAfterSign, kCenter };
  enum class Sign : unsigned char { kDefault, kPlusOrMinus, kMinus, kSpaceOrMinus };
  enum class Type : unsigned char { kInteger, kFloat, kOther };
  static constexpr int kDefaultWidth = -1;
  static constexpr int kDynamicWidth = -2;
  static constexpr int kNoIndex = -1;
  static constexpr int kDefaultPrecision = -1;
  // The largest width, literal or dynamic; a larger one is a format error ("width too large"),
  // since the padding is really written and a stray width must not build gigabytes of it.
  static constexpr int kMaxWidth = 1 << 20;

  explicit FormatSpec(std::string_view fullArgument);

  std::string_view fullArgument;  // the bytes between the braces, for error messages
  std::string_view key;           // before the first colon; consumed component by component
  char fill = ' ';
  Align align = Align::kDefault;
  Sign sign = Sign::kDefault;
  bool basePrefix = false;
  int width = kDefaultWidth;
  int widthIndex = kNoIndex;
  bool thousandsSeparator = false;
  int precision = kDefaultPrecision;
  bool trailingDot = false;
  char presentation = 0;

  // Throws "invalid format argument {<full argument>}: <message>".
  [[noreturn]] void error(std::string_view message) const;
  // Checks the format spec against the argument's class.
  void validate(Type type) const;
  // Takes the first component of the key (before the first '.', or before '[' when the key ends
  // with ']') and leaves the rest in `key`.
  std::string_view splitKey();
  // The next key component as a non-negative integer ("integer key required" otherwise).
  std::size_t takeIntegerKey();
};

namespace detail {
// One argument as the engine sees it: the routine that formats it and, for dynamic widths, its
// integer value.
struct FormatArgument {
  void (*formatter)(const void* value, FormatSpec& spec, std::string& out);
  const void* value;
  bool isIntegral;
  int64_t integerValue;
};

void formatStringThunk(const void* value, FormatSpec& spec, std::string& out);
void formatCStringThunk(const void* value, FormatSpec& spec, std::string& out);
void formatSignedThunk(const void* value, FormatSpec& spec, std::string& out);
void formatUnsignedThunk(const void* value, FormatSpec& spec, std::string& out);

void formatExpand(std::string& out, std::string_view format, const FormatArgument* args,
                  std::size_t count);

// Where an argument's view lives while the expansion runs.
struct FormatArgumentStorage {
  std::string_view text;
  const char* cString;
  int64_t signedValue;
  uint64_t unsignedValue;
};

template <class T>
FormatArgument makeFormatArgument(const T& value, FormatArgumentStorage& storage) {
  using D = std::decay_t<T>;
  static_assert(!std::is_same_v<D, bool>, "format a bool as text");
  if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    storage.signedValue = value;
    return {formatSignedThunk, &storage.signedValue, true, storage.signedValue};
  } else if constexpr (std::is_integral_v<D>) {
    storage.unsignedValue = value;
    return {formatUnsignedThunk, &storage.unsignedValue, true,
            static_cast<int64_t>(storage.unsignedValue)};
  } else if constexpr (std::is_convertible_v<D, const char*>) {
    // C strings and string literals; a null pointer prints "(null)".
    storage.cString = value;
    return {formatCStringThunk, &storage.cString, false, 0};
  } else {
    storage.text = std::string_view(value);
    return {formatStringThunk, &storage.text, false, 0};
  }
}

template <class... Args, std::size_t... I>
void formatArgs(std::string& out, std::string_view format, std::index_sequence<I...>,
                const Args&... args) {
  constexpr std::size_t n = sizeof...(Args);
  FormatArgumentStorage storage[n + 1];
  const FormatArgument packed[n + 1] = {makeFormatArgument(args, storage[I])..., FormatArgument{}};
  formatExpand(out, format, packed, n);
}
}  // namespace detail

// Appends the expansion of `format` with `args` to `out`.
template <class... Args>
void format(std::string& out, std::string_view format, const Args&... args) {
  detail::formatArgs(out, format, std::index_sequence_for<Args...>{}, args...);
}

// The expansion as a new string.
template <class... Args>
std::string sformat(std::string_view format, const Args&... args) {
  std::string out;
  detail::formatArgs(out, format, std::index_sequence_for<Args...>{}, args...);
  return out;
}

// The formatters of single arguments, also usable on their own.
void formatStringArgument(std::string_view text, FormatSpec& spec, std::string& out);
void formatCString(const char* text, FormatSpec& spec, std::string& out);
// Pads `text` to the width and cuts it to the precision of `spec`.
void formatPadded(std::string& out, std::string_view text, const FormatSpec& spec);
// One byte formatted as an integer (default presentation 'c', right-aligned).
void formatCharAsInteger(char c, FormatSpec& spec, std::string& out);
// "argument index out of range, max=<count>" for the placeholder `spec`.
[[noreturn]] void throwBadFormatArgIndex(const FormatSpec& spec, std::size_t count);

}  // namespace brindle
