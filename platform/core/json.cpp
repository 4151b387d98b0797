// JSON reading through RapidJSON's iterative SAX parser (no recursion on hostile input) and a
// small writer of our own, which controls the platform's output details (escaped "/", booleans,
// shortest reals, the pretty-printed layout).
#include "platform/core/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace platform {

namespace {

// --- Reading --------------------------------------------------------------------------------

template <typename Integer>
bool convertsWhole(std::string_view text, Integer& value) {
  // from_chars stops quietly at the first character it cannot use, so the end check is what
  // rejects "12.5" or "1e3" as an integer. A value that overflows Integer fails through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// For a JSON number outside the range of a double: true when it is too small (it rounds to
// zero), false when it is too large. Compares the decimal exponent of its first non-zero digit
// with zero.
bool belowOne(std::string_view text) {
  // Splits "0.05e-400" into the mantissa "0.05" and the exponent -400. Reading digits.front() is
  // fine only because the syntax check guarantees at least one digit after the "e".
  const size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    constexpr long long kFar = 1LL << 60;  // beyond any digit count; keeps the sum below from overflowing
    // An exponent too long for long long is clamped rather than refused, since only its sign and
    // rough size matter here. The minus is applied afterwards, so the clamp works in both
    // directions.
    if (!convertsWhole(digits, exponent) || exponent > kFar) exponent = kFar;
    if (negative) exponent = -exponent;
  }
  const size_t first = mantissa.find_first_of("123456789");
  // A mantissa made only of zeros is zero whatever its exponent.
  if (first == std::string_view::npos) return true;
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  // Power of ten of the first non-zero digit. "123.4" has first 0 and point 3, giving 2; "0.05"
  // has first 3 and point 1, giving -2. A leading minus shifts both positions equally and cancels
  // out.
  const long long lead = first < point ? static_cast<long long>(point - first - 1)
                                       : -static_cast<long long>(first - point);
  // "0.05e-400" gives -2 - 400 = -402, so too small; "123e400" gives 2 + 400 = 402, so too large.
  // The sign is enough, because callers pass only numbers already known to be out of range.
  return lead + exponent < 0;
}

// Receives the parser's events and builds the object tree bottom-up. Open containers wait on
// stack_, and each finished value goes through add() to the innermost one, or becomes the root. A
// callback that returns false stops the parse; the flags then tell JSONObjectWithData why, since
// RapidJSON itself reports only a termination.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  explicit Builder(unsigned options) : options_(options) {}

  bool Null() { return add(platform::null()); }
  bool Bool(bool b) { return add(boolean(b)); }
  // Numbers arrive as their text (RapidJSON has checked the syntax) and are converted here:
  // RapidJSON's own conversion of long digit strings is not correctly rounded, so a real written
  // as its shortest text could read back as a neighbouring value (and its full-precision mode
  // asserts on some inputs). std::from_chars is correctly rounded.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view text(s, n);
    // Text without a point or exponent is tried as signed, then unsigned, and only then as a
    // double. 9223372036854775808 is one too large for int64_t and becomes unsigned;
    // 18446744073709551616 exceeds both and falls through to the double conversion.
    if (text.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      if (convertsWhole(text, i)) return add(Number::withLongLong(i));
      uint64_t u = 0;
      if (text.front() != '-' && convertsWhole(text, u)) return add(Number::withUnsignedLongLong(u));
    }
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars reports the same code for overflow and underflow and leaves d untouched, so the
    // text itself has to tell the two apart.
    if (ec == std::errc::result_out_of_range) {
      if (!belowOne(text)) {
        numberTooBig_ = true;  // beyond the largest double: refused, as longer ones are
        return false;
      }
      d = text.front() == '-' ? -0.0 : 0.0;  // smaller than the least subnormal
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return false;  // cannot happen after RapidJSON's syntax check
    }
    return add(Number::withDouble(d));
  }
  // An escaped lone surrogate ("\udc00") decodes to bytes that are not UTF-8; the text could
  // never be written again, so the document is refused as the platform's reader refuses it.
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!isValidUTF8(std::string_view(s, n))) return badString();
    std::string text(s, n);
    if (options_ & JSONSerialization::kMutableLeaves) return add(std::make_shared<MutableString>(std::move(text)));
    return add(str(std::move(text)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!isValidUTF8(std::string_view(s, n))) return badString();
    // The key waits in the object's own frame until its value is complete. If that value is a
    // container, its frames sit above this one meanwhile and the key is undisturbed.
    stack_.back().key = str(std::string(s, n));
    return true;
  }
  bool StartObject() { return open(true); }
  bool EndObject(rapidjson::SizeType) {
    // The frame must be taken off the stack before add() runs; otherwise the finished object would
    // be added to itself instead of its parent.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Id made;
    if (options_ & JSONSerialization::kMutableContainers) {
      // Entries arrive in document order, and repeated keys are passed on as they were read.
      made = MutableDictionary::make(frame.entries);
    } else {
      made = Dictionary::make(frame.entries);
    }
    return add(std::move(made));
  }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Id made;
    if (options_ & JSONSerialization::kMutableContainers) {
      made = std::make_shared<MutableArray>(std::move(frame.items));
    } else {
      made = std::make_shared<Array>(std::move(frame.items));
    }
    return add(std::move(made));
  }

  Id root() const { return root_; }
  bool tooDeep() const { return tooDeep_; }
  bool badUnicode() const { return badUnicode_; }
  bool numberTooBig() const { return numberTooBig_; }

 private:
  // A container still being read. Objects use entries and key, arrays use items.
  struct Frame {
    bool isObject = false;
    std::vector<Id> items;
    Dictionary::Entries entries;
    Id key;
  };

  bool open(bool isObject) {
    // At most kMaxDepth containers can be open at once. The check comes before the push, so the
    // bracket that would exceed the limit is the one refused.
    if (stack_.size() >= JSONSerialization::kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    stack_.emplace_back();
    stack_.back().isObject = isObject;
    return true;
  }

  bool add(Id value) {
    // An empty stack means the value is the whole document: a lone scalar, or the outermost
    // container just popped by its End callback.
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (top.isObject) {
      top.entries.emplace_back(std::move(top.key), std::move(value));
    } else {
      top.items.push_back(std::move(value));
    }
    return true;
  }

  unsigned options_;
  std::vector<Frame> stack_;
  Id root_;
  bool tooDeep_ = false;
  bool badUnicode_ = false;
  bool numberTooBig_ = false;
  bool badString() {
    badUnicode_ = true;
    return false;
  }
};

void setError(Ref<Error>* error, const std::string& what) {
  // Callers may pass a null error when they only need to know that reading failed.
  if (error)
    *error = Error::make(JSONSerialization::kErrorDomain, JSONSerialization::kReadCorruptError,
                         dict({{"NSDebugDescription", what}}));
}

// --- Writing --------------------------------------------------------------------------------

[[noreturn]] void invalid(const std::string& why) {
  throw Exception(kInvalidArgumentException, why);
}

// Appends `text` as a JSON string literal, rejecting bytes that are not UTF-8.
void writeString(std::string& out, std::string_view text, bool escapeSlashes) {
  // The literal is appended as it is produced, so when bad UTF-8 throws, out already holds the
  // opening quote and the text before the bad byte.
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // Runs of printable ASCII that need no escape are copied whole (long texts, Base64 data).
    static constexpr auto kPlain = [] {
      std::array<bool, 256> plain{};
      // "/" counts as plain in this table, because whether it needs escaping depends on the
      // option; the loop below tests it separately.
      for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
      return plain;
    }();
    const bool slashIsPlain = !escapeSlashes;
    // The bytes index the table, so they must be unsigned: a plain char may be signed, and a byte
    // from 0x80 up would become a negative index.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t run = i;
    while (run < text.size() && (kPlain[bytes[run]] && (bytes[run] != '/' || slashIsPlain))) ++run;
    if (run > i) {
      out.append(text, i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += escapeSlashes ? "\\/" : "/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceAt(text, i);
    if (n == 0) invalid("Invalid UTF-8 string in JSON write");
    out.append(text, i, n);
    i += n;
  }
  out.push_back('"');
}

void writeNumber(std::string& out, const Number& n) {
  switch (n.kind()) {
    case Number::Kind::Bool: out += n.boolValue() ? "true" : "false"; return;
    case Number::Kind::Signed: out += std::to_string(n.longLongValue()); return;
    case Number::Kind::Unsigned: out += std::to_string(n.unsignedLongLongValue()); return;
    case Number::Kind::Double: {
      double d = n.doubleValue();
      // JSON has no notation for NaN or infinity, so both are refused rather than written as text
      // no reader would accept.
      if (std::isnan(d)) invalid("Invalid number value (NaN) in JSON write");
      if (std::isinf(d)) invalid("Invalid number value (infinite) in JSON write");
      char buf[64];
      // A number stored as float is narrowed first so that it gets the shortest text for a float:
      // 0.1f prints as 0.1, while its double value would print as 0.10000000149011612.
      auto r = n.objCType() == 'f' ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                   : std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      return;
    }
  }
}

class Writer {
 public:
  explicit Writer(unsigned options) : options_(options) {}

  void write(std::string& out, const Id& object, size_t depth) {
    if (!object) invalid("Invalid type in JSON write (nil)");
    // The root is at depth 0, so a scalar inside kMaxDepth nested containers is at exactly
    // kMaxDepth and still passes. The limit bounds the recursion, and also ends the walk through a
    // container that holds itself.
    if (depth > JSONSerialization::kMaxDepth) invalid("Too many nested arrays or dictionaries in JSON write");
    bool pretty = options_ & JSONSerialization::kWritingPrettyPrinted;
    if (isKind<Null>(object)) {
      out += "null";
    } else if (auto s = cast<String>(object)) {
      writeString(out, s->utf8(), escapeSlashes());
    } else if (auto n = cast<Number>(object)) {
      writeNumber(out, *n);
    } else if (auto a = cast<Array>(object)) {
      out.push_back('[');
      bool first = true;
      for (const Id& item : *a) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write(out, item, depth + 1);
      }
      // The closing bracket gets its own line only when there were items, so an empty array stays
      // "[]" even in pretty output.
      if (pretty && !a->empty()) newline(out, depth);
      out.push_back(']');
    } else if (auto d = cast<Dictionary>(object)) {
      // A local list, so sorting below leaves the dictionary's own order alone.
      Dictionary::Entries entries = d->entries();
      // All keys are checked before any is used, because the sort and the writing loop dereference
      // the cast to String without testing it.
      for (const auto& e : entries)
        if (!isKind<platform::String>(e.first))
          invalid("Invalid (non-string) key in JSON dictionary: " + describe(e.first));
      if (options_ & JSONSerialization::kWritingSortedKeys) {
        std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
          return cast<platform::String>(x.first)->compare(*cast<platform::String>(y.first)) < 0;
        });
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : entries) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        writeString(out, cast<platform::String>(k)->utf8(), escapeSlashes());
        out += pretty ? " : " : ":";
        write(out, v, depth + 1);
      }
      if (pretty && !entries.empty()) newline(out, depth);
      out.push_back('}');
    } else {
      invalid("Invalid type in JSON write (" + object->className() + ")");
    }
  }

 private:
  bool escapeSlashes() const { return !(options_ & JSONSerialization::kWritingWithoutEscapingSlashes); }
  static void newline(std::string& out, size_t depth) {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  }
  unsigned options_;
};

}  // namespace

Id JSONSerialization::JSONObjectWithData(std::string_view bytes, unsigned options, Ref<Error>* error) {
  // Cleared first, so an error left from an earlier call cannot be mistaken for a failure of this
  // one.
  if (error) *error = nullptr;
  // Skips a UTF-8 byte order mark. Input holding nothing else is then reported as empty, and the
  // offsets in error messages count from after the mark.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (bytes.empty()) {
    setError(error, "Unable to parse empty data.");
    return nullptr;
  }
  Builder builder(options);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(bytes.data(), bytes.size());
  // Numbers-as-strings is what routes numbers to RawNumber. Without it RapidJSON would call Int,
  // Double and the like, whose inherited versions accept the number and drop it. As stop-when-done
  // is not set, text after the root value is an error.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (!result) {
    // The builder's own reasons come first, because for a refused callback the result code says
    // only that parsing was terminated.
    if (builder.tooDeep()) {
      setError(error, "Too many nested arrays or dictionaries around offset " +
                          std::to_string(result.Offset()) + ".");
    } else if (builder.numberTooBig()) {
      setError(error, std::string(rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig)) +
                          " around offset " + std::to_string(result.Offset()) + ".");
    } else if (builder.badUnicode()) {
      setError(error, "Unpaired surrogate in a string escape around offset " + std::to_string(result.Offset()) + ".");
    } else {
      setError(error, std::string(rapidjson::GetParseError_En(result.Code())) + " around offset " +
                          std::to_string(result.Offset()) + ".");
    }
    return nullptr;
  }
  Id root = builder.root();
  // Checked once the whole text has parsed, so a syntax error is reported in preference to this
  // one. With fragments allowed, the text "null" yields a Null object, distinct from the nullptr
  // that signals failure.
  if (!(options & kFragmentsAllowed) && !isKind<Array>(root) && !isKind<Dictionary>(root)) {
    setError(error, "JSON text did not start with array or object and option to allow fragments not set.");
    return nullptr;
  }
  return root;
}

Id JSONSerialization::JSONObjectWithData(const Data& data, unsigned options, Ref<Error>* error) {
  // The parser reads the data's bytes in place; the builder copies out the strings it keeps.
  const auto& b = data.bytes();
  return JSONObjectWithData(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                            options, error);
}

std::string JSONSerialization::stringWithJSONObject(const Id& object, unsigned options) {
  if (!(options & kWritingFragmentsAllowed) && !isKind<Array>(object) && !isKind<Dictionary>(object))
    invalid("Invalid top-level type in JSON write");
  std::string out;
  // With fragments allowed a nil object gets past the check above and is refused by write()
  // instead.
  Writer(options).write(out, object, 0);
  return out;
}

Ref<Data> JSONSerialization::dataWithJSONObject(const Id& object, unsigned options) {
  std::string text = stringWithJSONObject(object, options);
  return std::make_shared<Data>(text.data(), text.size());
}

bool JSONSerialization::isValidJSONObject(const Id& object) {
  // Validity is decided by a complete trial write whose text is thrown away, so it costs as much
  // as writing. With options 0 a lone string or number is not valid. Exceptions of other types,
  // such as a failed allocation, pass through to the caller.
  try {
    (void)stringWithJSONObject(object, 0);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

void JSONSerialization::appendStringLiteral(std::string& out, std::string_view utf8, unsigned options) {
  // Throws on malformed UTF-8, as in a full write, and may leave a partial literal in out.
  writeString(out, utf8, !(options & kWritingWithoutEscapingSlashes));
}

// Gives callers that assemble text themselves the same number format as a full write, including
// the exception for NaN and infinity.
void JSONSerialization::appendNumber(std::string& out, const Number& number) { writeNumber(out, number); }

}  // namespace platform
