// The format engine (format.h): scanning the format string, parsing placeholders, selecting
// arguments, and formatting texts and integers with padding.
#include "support/brindle/format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/objects/text_trim.h"
#include "support/brindle/conv.h"
#include "support/brindle/exception.h"

namespace brindle {
namespace {

// Turns a format string and an array of type-erased arguments into text appended to the caller's
// string. formatExpand copies literal bytes, parses each placeholder into a FormatSpec, settles
// its argument index and dynamic width, then calls that argument's formatter. The formatters lead
// to formatInteger or formatStringArgument, which check the spec with validate and finish in
// formatPadded. The spec changes on the way: formatExpand takes the argument index off its key,
// and the formatter has to use up the rest before validate, which rejects a leftover key.
bool isAlignByte(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

// Callers test the byte with isAlignByte first; anything other than the three listed bytes comes
// out as centered.
FormatSpec::Align alignOf(char c) {
  switch (c) {
    case '<':
      return FormatSpec::Align::kLeft;
    case '>':
      return FormatSpec::Align::kRight;
    case '=':
      return FormatSpec::Align::kPadAfterSign;
    default:
      return FormatSpec::Align::kCenter;
  }
}


// A run of digits of the format spec as an int, at most `max`; a larger number (however many
// digits) is a format error of the placeholder with `tooLarge` as its message.
int readNumber(const FormatSpec& owner, std::string_view spec, std::size_t& p, int max,
               std::string_view tooLarge) {
  // The caller has already seen a digit at `p`, so the run is not empty. On return `p` stands on
  // the first byte after it.
  const std::size_t start = p;
  while (p < spec.size() && platform::isAsciiDigit(spec[p])) ++p;
  std::string_view digits = spec.substr(start, p - start);
  const Expected<int32_t> value = parseSignedInt32(digits);
  // A run too long for 32 bits fails to parse and gets the same message as one above `max`. The
  // limit itself passes: for a width, 1048576 is accepted and 1048577 is not. The constructor may
  // call this on a half-built `owner`, because error() reads just `fullArgument`, which is set
  // first.
  if (!value.hasValue() || value.value() > max) owner.error(tooLarge);
  return value.value();
}

// The error of a literal or dynamic width above FormatSpec::kMaxWidth.
std::string widthTooLargeMessage() {
  std::string message = "width too large, max=";
  appendSignedInteger(message, FormatSpec::kMaxWidth);
  return message;
}

std::string quotedByteMessage(const char* before, char c, const char* after) {
  std::string message = before;
  message.push_back(c);
  message.append(after);
  return message;
}

// Formats a signed magnitude as an integer with the format spec's presentation.
void formatInteger(bool negative, uint64_t magnitude, char defaultPresentation, FormatSpec& spec,
                   std::string& out) {
  spec.validate(FormatSpec::Type::kInteger);
  const char presentation = spec.presentation != 0 ? spec.presentation : defaultPresentation;
  // Integers lean right by default, while formatPadded treats kDefault as left, so the choice has
  // to be made before padding.
  if (spec.align == FormatSpec::Align::kDefault) spec.align = FormatSpec::Align::kRight;

  std::string prefix;
  if (negative) {
    prefix.push_back('-');
  } else if (spec.sign == FormatSpec::Sign::kPlusOrMinus) {
    prefix.push_back('+');
  } else if (spec.sign == FormatSpec::Sign::kSpaceOrMinus) {
    prefix.push_back(' ');
  }

  auto noBasePrefix = [&] {
    if (spec.basePrefix) {
      spec.error(quotedByteMessage("base prefix not allowed with '", presentation, "' specifier"));
    }
  };
  auto noThousands = [&] {
    if (spec.thousandsSeparator) {
      spec.error(quotedByteMessage("thousands separator (',') not allowed with '", presentation,
                                   "' specifier"));
    }
  };
  // Peels off `shift` bits at a time, lowest first, and inserts each digit in front. With shift 4
  // the mask is 15, and 23 gives '7', then '1', so "17". The do-while makes zero print as "0".
  // `magnitude` is used up in the process, so nothing after this may read it.
  auto inBase = [&](unsigned shift, const char* digits) {
    std::string text;
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    do {
      text.insert(text.begin(), digits[magnitude & mask]);
      magnitude >>= shift;
    } while (magnitude != 0);
    return text;
  };

  std::string digits;
  switch (presentation) {
    case 'c':
      noBasePrefix();
      noThousands();
      // Undoes the split into sign and magnitude to get the original byte back: -23 arrives as
      // magnitude 23, and 0 - 23 cut to a char is byte 0xE9 again. A sign makes no sense before a
      // character, so the prefix is dropped below.
      digits.push_back(static_cast<char>(negative ? 0 - magnitude : magnitude));
      prefix.clear();
      break;
    case 'd': {
      noBasePrefix();
      appendUnsignedInteger(digits, magnitude);
      if (spec.thousandsSeparator) {
        std::string grouped;
        const std::size_t n = digits.size();
        for (std::size_t i = 0; i < n; ++i) {
          // A comma goes in wherever the number of digits still to come is a multiple of three.
          // For 1234567 that is at i = 1 (six left) and i = 4 (three left), giving "1,234,567";
          // the test on i avoids a leading comma.
          if (i != 0 && (n - i) % 3 == 0) grouped.push_back(',');
          grouped.push_back(digits[i]);
        }
        digits = std::move(grouped);
      }
      break;
    }
    case 'n': {
      noBasePrefix();
      if (spec.thousandsSeparator) {
        spec.error(quotedByteMessage("cannot use ',' with the '", presentation, "' specifier"));
      }
      // The largest 64-bit value has 20 digits, so the text and its terminator fit.
      char buffer[32];
      const int length =
          std::snprintf(buffer, sizeof buffer, "%ju", static_cast<uintmax_t>(magnitude));
      digits.assign(buffer, static_cast<std::size_t>(length));
      break;
    }
    case 'o':
    case 'O':
      noThousands();
      digits = inBase(3, "01234567");
      if (spec.basePrefix) prefix.push_back('0');
      break;
    case 'x':
      noThousands();
      digits = inBase(4, "0123456789abcdef");
      if (spec.basePrefix) prefix.append("0x");
      break;
    case 'X':
      noThousands();
      digits = inBase(4, "0123456789ABCDEF");
      if (spec.basePrefix) prefix.append("0X");
      break;
    case 'b':
    case 'B':
      noThousands();
      digits = inBase(1, "01");
      if (spec.basePrefix) prefix.append(presentation == 'b' ? "0b" : "0B");
      break;
    default:
      spec.error(quotedByteMessage("invalid specifier '", presentation, "'"));
  }

  FormatSpec padded = spec;
  padded.precision = FormatSpec::kDefaultPrecision;
  if (spec.align == FormatSpec::Align::kPadAfterSign) {
    // Sign and prefix first, then the digits padded to what is left of the width.
    out.append(prefix);
    // The prefix is already written and counts toward the width: -42 with "06" writes "-", then
    // pads "42" to 5, for "-00042". A width smaller than the prefix becomes 0, not negative, since
    // negative widths have meanings of their own.
    if (padded.width >= 0) {
      padded.width = padded.width > static_cast<int>(prefix.size())
                         ? padded.width - static_cast<int>(prefix.size())
                         : 0;
    }
    formatPadded(out, digits, padded);
  } else {
    prefix.append(digits);
    formatPadded(out, prefix, padded);
  }
}

}  // namespace

// Parses the spec strictly left to right, each part optional. The repeated end checks keep
// `spec[p]` in range for the next part. The views point into the caller's format string, which
// must outlive the spec.
FormatSpec::FormatSpec(std::string_view full) : fullArgument(full) {
  const std::size_t colon = full.find(':');
  key = full.substr(0, colon);
  if (colon == std::string_view::npos) return;
  const std::string_view spec = full.substr(colon + 1);
  std::size_t p = 0;
  const std::size_t end = spec.size();
  if (p == end) return;

  // The second byte is tested first so that an alignment byte can itself be the fill: "<>5" means
  // fill '<', right-aligned, width 5.
  if (end >= 2 && isAlignByte(spec[1])) {
    fill = spec[0];
    align = alignOf(spec[1]);
    p = 2;
  } else if (isAlignByte(spec[0])) {
    align = alignOf(spec[0]);
    p = 1;
  }
  if (p == end) return;

  switch (spec[p]) {
    case '+':
      sign = Sign::kPlusOrMinus;
      ++p;
      break;
    case '-':
      sign = Sign::kMinus;
      ++p;
      break;
    case ' ':
      sign = Sign::kSpaceOrMinus;
      ++p;
      break;
    default:
      break;
  }
  if (p == end) return;

  if (spec[p] == '#') {
    basePrefix = true;
    if (++p == end) return;
  }
  // A leading zero is a flag, not part of the width: "05" becomes fill '0', padding after the
  // sign, width 5. Since it sets the alignment, an explicit one before it is an error, and
  // validate later rejects the flag for texts.
  if (spec[p] == '0') {
    if (align != Align::kDefault) error("alignment specified twice");
    fill = '0';
    align = Align::kPadAfterSign;
    if (++p == end) return;
  }
  if (platform::isAsciiDigit(spec[p])) {
    width = readNumber(*this, spec, p, kMaxWidth, widthTooLargeMessage());
    if (p == end) return;
  } else if (spec[p] == '*') {
    // A placeholder value that formatExpand replaces with the argument's number; formatPadded
    // would reject it as an invalid width. Digits after the '*' name the argument that holds the
    // width.
    width = kDynamicWidth;
    ++p;
    if (p == end) return;
    if (platform::isAsciiDigit(spec[p])) {
      widthIndex = readNumber(*this, spec, p, INT32_MAX, "width argument index too large");
      if (p == end) return;
    }
  }
  if (spec[p] == ',') {
    thousandsSeparator = true;
    if (++p == end) return;
  }
  if (spec[p] == '.') {
    ++p;
    if (p < end && platform::isAsciiDigit(spec[p])) {
      precision = readNumber(*this, spec, p, INT32_MAX, "precision too large");
      if (p < end && spec[p] == '.') {
        trailingDot = true;
        ++p;
      }
    } else {
      trailingDot = true;
    }
    if (p == end) return;
  }
  // Any byte is accepted here; whether it suits the argument is decided by the formatter. It must
  // be the last one.
  presentation = spec[p++];
  if (p != end) error("extra characters in format string");
}

void FormatSpec::error(std::string_view message) const {
  throwBadFormatArgMessage(fullArgument, message);
}

void FormatSpec::validate(Type type) const {
  // Formatters that support an index take it off the key before they get here, so what is left is
  // an index the argument cannot use.
  if (!key.empty()) error("index not allowed");
  switch (type) {
    case Type::kOther:
      if (align == Align::kPadAfterSign) error("'='alignment only allowed on numbers");
      if (sign != Sign::kDefault) error("sign specifier only allowed on numbers");
      // Texts are also held to the float rules: no base prefix and no thousands separator.
      [[fallthrough]];
    case Type::kFloat:
      if (basePrefix) error("base prefix ('#') specifier only allowed on integers");
      if (thousandsSeparator) error("thousands separator (',') only allowed on integers");
      break;
    case Type::kInteger:
      if (precision != kDefaultPrecision) error("precision not allowed on integers");
      break;
  }
}

std::string_view FormatSpec::splitKey() {
  std::string_view first;
  if (!key.empty() && key.back() == ']') {
    const std::size_t open = key.find('[');
    if (open == std::string_view::npos) error("unmatched ']'");
    first = key.substr(0, open);
    // Drops both brackets: "0[1]" gives "0" as the first component and leaves "1" in `key`.
    key = key.substr(open + 1, key.size() - open - 2);
  } else {
    const std::size_t dot = key.find('.');
    first = key.substr(0, dot);
    key = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  }
  return first;
}

std::size_t FormatSpec::takeIntegerKey() {
  const std::string_view component = splitKey();
  std::string_view rest = component;
  const Expected<int64_t> value = parseSignedInt64(rest);
  // The whole component has to be consumed and must start with a digit, which rules out negative
  // values and makes the cast below lossless.
  if (!value || !rest.empty() || component.empty() || !platform::isAsciiDigit(component[0])) {
    error("integer key required");
  }
  return static_cast<std::size_t>(value.value());
}

void throwBadFormatArgIndex(const FormatSpec& spec, std::size_t count) {
  std::string message = "argument index out of range, max=";
  appendUnsignedInteger(message, count);
  spec.error(message);
}

void formatPadded(std::string& out, std::string_view text, const FormatSpec& spec) {
  if (spec.width < FormatSpec::kDefaultWidth) throwBadFormatArg("brindle::format: invalid width");
  if (spec.precision < FormatSpec::kDefaultPrecision) {
    throwBadFormatArg("brindle::format: invalid precision");
  }
  // The cut comes before the width is looked at and counts bytes: "abcdef" with width 5 and
  // precision 3 becomes "abc" plus two fill bytes.
  if (spec.precision != FormatSpec::kDefaultPrecision &&
      text.size() > static_cast<std::size_t>(spec.precision)) {
    text = text.substr(0, static_cast<std::size_t>(spec.precision));
  }
  if (spec.width == FormatSpec::kDefaultWidth || text.size() >= static_cast<std::size_t>(spec.width)) {
    out.append(text);
    return;
  }
  const std::size_t pad = static_cast<std::size_t>(spec.width) - text.size();
  char padding[128];
  std::memset(padding, spec.fill, sizeof padding);
  // Writes the fill in blocks of up to 128 bytes; a pad of 300 goes out as 128, 128 and 44.
  auto writePadding = [&](std::size_t n) {
    while (n > 0) {
      const std::size_t chunk = n < sizeof padding ? n : sizeof padding;
      out.append(padding, chunk);
      n -= chunk;
    }
  };
  switch (spec.align) {
    case FormatSpec::Align::kRight:
    case FormatSpec::Align::kPadAfterSign:
      writePadding(pad);
      out.append(text);
      break;
    case FormatSpec::Align::kCenter:
      writePadding(pad / 2);
      out.append(text);
      // An odd pad puts the extra byte on the right: 7 splits into 3 and 4.
      writePadding(pad - pad / 2);
      break;
    case FormatSpec::Align::kLeft:
    case FormatSpec::Align::kDefault:
      out.append(text);
      writePadding(pad);
      break;
  }
}

void formatCharAsInteger(char c, FormatSpec& spec, std::string& out) {
  // The byte is read as signed whatever the platform's char is, so byte 0xE9 counts as -23 and
  // prints as "-17" with 'x'.
  const int value = static_cast<signed char>(c);
  formatInteger(value < 0, value < 0 ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value),
                'c', spec, out);
}

void formatStringArgument(std::string_view text, FormatSpec& spec, std::string& out) {
  if (!spec.key.empty()) {
    // Taking the index empties a one-component key, which lets the integer path pass validate. A
    // further component stays behind and is rejected there.
    const std::size_t index = spec.takeIntegerKey();
    if (index >= text.size()) throwOutOfRange("index out of range");
    formatCharAsInteger(text[index], spec, out);
    return;
  }
  spec.validate(FormatSpec::Type::kOther);
  if (spec.presentation != 0 && spec.presentation != 's') {
    spec.error(quotedByteMessage("invalid specifier '", spec.presentation, "'"));
  }
  formatPadded(out, text, spec);
}

void formatCString(const char* text, FormatSpec& spec, std::string& out) {
  if (text == nullptr) {
    // Checked first so that an index never picks a byte out of the "(null)" text.
    if (!spec.key.empty()) throwOutOfRange("index out of range");
    formatStringArgument("(null)", spec, out);
    return;
  }
  formatStringArgument(std::string_view(text, std::strlen(text)), spec, out);
}

namespace detail {

void formatStringThunk(const void* value, FormatSpec& spec, std::string& out) {
  formatStringArgument(*static_cast<const std::string_view*>(value), spec, out);
}

void formatCStringThunk(const void* value, FormatSpec& spec, std::string& out) {
  formatCString(*static_cast<const char* const*>(value), spec, out);
}

void formatSignedThunk(const void* value, FormatSpec& spec, std::string& out) {
  const int64_t v = *static_cast<const int64_t*>(value);
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude, 2^63, does
  // not fit the signed type.
  formatInteger(v < 0, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), 'd', spec,
                out);
}

void formatUnsignedThunk(const void* value, FormatSpec& spec, std::string& out) {
  formatInteger(false, *static_cast<const uint64_t*>(value), 'd', spec, out);
}

namespace {

int dynamicWidth(const FormatSpec& spec, const FormatArgument* args, std::size_t count,
                 std::size_t index) {
  if (index >= count) throwBadFormatArgIndex(spec, count);
  if (!args[index].isIntegral) spec.error("dynamic field width argument must be integral");
  const int64_t width = args[index].integerValue;
  // Compared in 64 bits, before narrowing, so a huge argument cannot wrap into an acceptable int.
  // An argument of -1 equals kDefaultWidth and means no padding.
  if (width > FormatSpec::kMaxWidth) spec.error(widthTooLargeMessage());
  // Anything below -1 is reported as an invalid width when the text is padded.
  return width < -2 ? -2 : static_cast<int>(width);
}

}  // namespace

void formatExpand(std::string& out, std::string_view format, const FormatArgument* args,
                  std::size_t count) {
  // These two flags last for the whole format string: once one placeholder has used automatic
  // numbering, an explicit index in a later one is an error, and the reverse.
  bool hasDefaultIndex = false;
  bool hasExplicitIndex = false;
  std::size_t nextArg = 0;
  std::size_t p = 0;
  const std::size_t end = format.size();
  while (p < end) {
    // Literal text up to the next brace.
    const std::size_t brace = format.find_first_of("{}", p);
    if (brace == std::string_view::npos) {
      out.append(format.substr(p));
      return;
    }
    out.append(format.substr(p, brace - p));
    p = brace;
    if (format[p] == '}') {
      if (p + 1 >= end || format[p + 1] != '}') {
        throwBadFormatArg("brindle::format: single '}' in format string");
      }
      out.push_back('}');
      p += 2;
      continue;
    }
    if (p + 1 >= end) throwBadFormatArg("brindle::format: '}' at end of format string");
    if (format[p + 1] == '{') {
      out.push_back('{');
      p += 2;
      continue;
    }
    // The first '}' ends the placeholder, so a closing brace cannot serve as fill.
    const std::size_t close = format.find('}', p + 1);
    if (close == std::string_view::npos) throwBadFormatArg("brindle::format: missing ending '}'");

    FormatSpec spec(format.substr(p + 1, close - p - 1));
    p = close + 1;

    std::size_t argIndex;
    if (spec.key.empty()) {
      if (hasExplicitIndex) {
        throwBadFormatArg("brindle::format: may not have both default and explicit arg indexes");
      }
      hasDefaultIndex = true;
      if (spec.width == FormatSpec::kDynamicWidth) {
        if (spec.widthIndex != FormatSpec::kNoIndex) {
          spec.error("cannot provide width arg index without value arg index");
        }
        // The width argument comes before the value: "{:*}" with 5 and "ab" takes 5 as the width,
        // then formats "ab" padded to five bytes.
        spec.width = dynamicWidth(spec, args, count, nextArg++);
      }
      argIndex = nextArg++;
    } else {
      if (hasDefaultIndex) {
        throwBadFormatArg("brindle::format: may not have both default and explicit arg indexes");
      }
      hasExplicitIndex = true;
      // Removes just the argument index; for "0[1]" the "1" stays in `key` for the formatter.
      const std::string_view first = spec.splitKey();
      std::string_view rest = first;
      const Expected<int64_t> index = parseSignedInt64(rest);
      // A leading '-' is let through here so that a negative index gets its own message below.
      if (!index || !rest.empty() || first.empty() || (first[0] != '-' && !platform::isAsciiDigit(first[0]))) {
        spec.error("argument index must be integer");
      }
      if (index.value() < 0) spec.error("argument index must be non-negative");
      if (spec.width == FormatSpec::kDynamicWidth) {
        if (spec.widthIndex == FormatSpec::kNoIndex) {
          spec.error("cannot provide value arg index without width arg index");
        }
        spec.width = dynamicWidth(spec, args, count, static_cast<std::size_t>(spec.widthIndex));
      }
      argIndex = static_cast<std::size_t>(index.value());
    }
    if (argIndex >= count) throwBadFormatArgIndex(spec, count);
    args[argIndex].formatter(args[argIndex].value, spec, out);
  }
}

}  // namespace detail
}  // namespace brindle
