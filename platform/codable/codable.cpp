// Keyed JSON coding over the platform's JSON reader and writer (json.h), and Base64.
#include "platform/codable/codable.h"

#include <algorithm>
#include <cstring>
#include <array>
#include <cmath>

#include "platform/formats/json.h"

namespace platform {

namespace {

// A character's position is its 6-bit value, so this order and the ranges in base64Value must stay
// in step: "a" stands at 26 here and is read back as 26 there.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The -1 also covers "=", which is how base64Decode refuses padding that stands anywhere but at
// the end.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// An empty path adds no dot, so a key at the top is just "a", and below it "a.b". Dots inside a
// key are not escaped: the result is for people to read, not to be split again.
std::string join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string joined(path);
  joined.append(".").append(key);
  return joined;
}


/// Writes the padded Base64 of `size` bytes to `out` (room for (size + 2) / 3 * 4 characters);
/// returns the number written.
// Two characters per 12 bits: half the table lookups of one per 6 bits.
constexpr auto kPairs = [] {
  std::array<char, 2 * 4096> pairs{};
  for (size_t i = 0; i < 4096; ++i) {
    // The high six bits give the first character and the low six the second: i = 65 is 1 and 1, so
    // "BB" stands at 130 and 131.
    pairs[2 * i] = kAlphabet[i >> 6];
    pairs[2 * i + 1] = kAlphabet[i & 63];
  }
  return pairs;
}();

// Writes no terminating null and does not check the room in `out`. Size 0 reads nothing and
// returns 0.
size_t base64EncodeTo(const uint8_t* bytes, size_t size, char* out) {
  char* const start = out;
  size_t i = 0;
  for (; i + 3 <= size; i += 3, out += 4) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    // The bytes 4D 61 6E make v = 0x4D616E. Its upper half 0x4D6 is 19 and 22, "TW", and its lower
    // half 0x16E is 5 and 46, "Fu".
    std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
  }
  const size_t rest = size - i;
  if (rest > 0) {  // the last group, padded with "="
    uint32_t v = uint32_t{bytes[i]} << 16;
    // Bits with no input byte stay zero, as base64Decode demands of the last group. The single
    // byte 4D gives 19 and 16, so "TQ==".
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return static_cast<size_t>(out - start);
}

}  // namespace

std::string base64Encode(const std::vector<uint8_t>& bytes) {
  // The size rounds up to whole groups of four: 0 bytes give 0 characters, 3 give 4, and 4 give 8.
  // base64EncodeTo fills exactly this many, so its result is not needed here.
  std::string text((bytes.size() + 2) / 3 * 4, '=');
  base64EncodeTo(bytes.data(), bytes.size(), text.data());
  return text;
}

// Strict on purpose of the result: line breaks, blanks and left-out padding all give nullopt.
// Empty text is valid and gives an empty vector, so callers must test the optional and not the
// size.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be padded, by one or two "=". In "T===" the padding counts as 2, so
    // the second character still goes to base64Value and is refused.
    const size_t padding = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const int d = j < 4 - padding ? base64Value(text[i + j]) : 0;
      if (d < 0) return std::nullopt;  // outside the alphabet, or "=" before the end
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // The bytes are stored before the check of the spare bits below, which is harmless because a
    // refusal drops the whole vector. "TR==" gives v = 0x4D1000; its low 16 bits are 0x1000, not
    // zero, so it is refused although "TQ==" decodes to the same byte.
    bytes.push_back(static_cast<uint8_t>(v >> 16));
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(v >> 8));
    if (padding < 1) bytes.push_back(static_cast<uint8_t>(v));
    // Bits beyond the last byte must be zero, or two texts would decode to the same bytes.
    if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
  }
  return bytes;
}

// --- Errors ------------------------------------------------------------------------------------

DecodingError::DecodingError(long long code, std::string codingPath, std::string description)
    : std::runtime_error(description),
      kind_(code == kCoderValueNotFoundError ? Kind::KeyNotFound : Kind::DataCorrupted), code_(code),
      codingPath_(std::move(codingPath)), description_(std::move(description)) {}

// Two kinds share each code, so a code cannot be turned back into its kind: the constructor from a
// code reads the value-not-found code as KeyNotFound and any other as DataCorrupted. The base
// class is built first and copies the description, so moving it into the member afterwards is
// sound.
DecodingError::DecodingError(Kind kind, std::string codingPath, std::string description)
    : std::runtime_error(description), kind_(kind),
      code_(kind == Kind::KeyNotFound || kind == Kind::ValueNotFound ? kCoderValueNotFoundError
                                                                     : kCoderReadCorruptError),
      codingPath_(std::move(codingPath)), description_(std::move(description)) {}

const char* DecodingError::kindName() const {
  switch (kind_) {
    case Kind::TypeMismatch: return "typeMismatch";
    case Kind::ValueNotFound: return "valueNotFound";
    case Kind::KeyNotFound: return "keyNotFound";
    case Kind::DataCorrupted: return "dataCorrupted";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "dataCorrupted";
}

// The kind itself is not carried over: a missing key and a null value get the same code and differ
// only in their description.
Ref<Error> DecodingError::toError() const {
  auto info = MutableDictionary::make();
  info->setObject(str(description_), "NSDebugDescription");
  info->setObject(str(codingPath_), "NSCodingPath");
  return Error::make(JSONSerialization::kErrorDomain, code_, info);
}

// --- Encoding ----------------------------------------------------------------------------------

void KeyedEncoder::beginMember(std::string_view key) {
  // Each encode calls this once, just before it writes the value. first_ must be cleared only
  // after the name is written, since it tells the first member from later ones. Repeated keys are
  // not checked here.
  JSONSerialization::appendMemberName(out_, key, first_);
  first_ = false;
}

void KeyedEncoder::encode(std::string_view key, std::string_view value) {
  beginMember(key);
  // Room for the text and its quotes at once: a long text grown into by doubling would be held
  // about twice over while the output moves.
  out_.reserve(out_.size() + value.size() + 2);
  JSONSerialization::appendStringLiteral(out_, value);
}

void KeyedEncoder::encode(std::string_view key, bool value) {
  beginMember(key);
  out_ += value ? "true" : "false";
}

void KeyedEncoder::encode(std::string_view key, int64_t value) {
  beginMember(key);
  out_ += std::to_string(value);
}

void KeyedEncoder::encode(std::string_view key, double value) {
  beginMember(key);
  JSONSerialization::appendDouble(out_, value);
}

void KeyedEncoder::encode(std::string_view key, const Data& value) {
  beginMember(key);
  // Base64 text holds no character that JSON escapes except "/" (the value 63), written "\\/" as
  // the writer writes it. Encoded and escaped in one pass straight into the output, a chunk at a
  // time: images are megabytes, and each further pass or copy of that size costs about as much
  // as the encoding itself.
  const std::vector<uint8_t>& bytes = value.bytes();
  // The part made of complete 3-byte groups, which needs no padding. The one or two bytes after it
  // are written once the loop is done.
  const size_t whole = bytes.size() / 3 * 3;
  // In evenly spread data one character in 64 is "/", about one backslash per 48 input bytes, so a
  // 32nd leaves slack. 3200 bytes make 4268 characters and some 67 backslashes, with 100 reserved.
  // Data with more of them only makes the string grow again.
  out_.reserve(out_.size() + (bytes.size() + 2) / 3 * 4 + bytes.size() / 32 + 16);
  out_.push_back('"');
  // Must be a multiple of 3, or a group would straddle two chunks.
  constexpr size_t kChunk = 3 * 1024;  // input bytes per step; at most 2 * 4096 characters out
  for (size_t offset = 0; offset < whole; offset += kChunk) {
    const size_t end = std::min(offset + kChunk, whole);
    const size_t at = out_.size();
    // Grows to the worst case, four escaped characters per group, and is cut back after the chunk.
    // The write pointer has to be taken after this call, because resizing can move the buffer.
    out_.resize(at + (end - offset) / 3 * 8);
    char* out = out_.data() + at;
    for (size_t i = offset; i < end; i += 3) {
      const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
      const uint32_t high = v >> 12;
      const uint32_t low = v & 0xFFF;
      // A 12-bit half holds a "/" when either of its 6-bit values is 63.
      if (((high & 63) != 63) && ((high >> 6) != 63) && ((low & 63) != 63) && ((low >> 6) != 63)) {
        std::memcpy(out, &kPairs[2 * high], 2);
        std::memcpy(out + 2, &kPairs[2 * low], 2);
        out += 4;
        continue;
      }
      // Reached when at least one of the four values is 63. The bytes FF FF FF take the full eight
      // characters, four backslashes and four slashes. The first value needs no mask, as v has
      // only 24 bits.
      for (uint32_t sextet : {v >> 18, (v >> 12) & 63, (v >> 6) & 63, v & 63}) {
        if (sextet == 63) *out++ = '\\';
        *out++ = kAlphabet[sextet];
      }
    }
    // The difference is counted from the start of the whole output, so it is the new total length
    // and not just that of the chunk.
    out_.resize(static_cast<size_t>(out - out_.data()));
  }
  if (whole < bytes.size()) {  // the padded last group holds no "/" only by chance
    char last[4];
    // One or two bytes always give exactly four characters, so the array is filled. A lone FF
    // gives "/w==", which goes out as five characters with its backslash.
    base64EncodeTo(bytes.data() + whole, bytes.size() - whole, last);
    for (char c : last) {
      if (c == '/') out_.push_back('\\');
      out_.push_back(c);
    }
  }
  out_.push_back('"');
}

// The view is used up within this one expression, so it holds even if the string is a temporary.
void KeyedEncoder::encode(std::string_view key, const URL& value) { encode(key, std::string_view(value.absoluteString())); }

// Without `asArray` the brackets are left out but the commas between values are not, so only a
// single value then makes one JSON document. No values give "[]" or an empty text. The pointers
// must not be null. Only Exception becomes an error; other exception types pass through, and in
// both cases the partial text is dropped.
std::optional<std::string> JSONEncoder::encodeAll(const std::vector<const Encodable*>& values, bool asArray,
                                                  Ref<Error>* error) {
  try {
    std::string out;
    out.reserve(256);  // most documents are small: one allocation instead of a growth series
    if (asArray) out.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.push_back('{');
      // One encoder per object, all writing into the same text: the first-member state belongs to
      // one object and must not carry over to the next.
      KeyedEncoder encoder(out);
      values[i]->encode(encoder);
      out.push_back('}');
    }
    if (asArray) out.push_back(']');
    return out;
  } catch (const Exception& e) {
    if (error != nullptr) {
      *error = Error::make(JSONSerialization::kErrorDomain, kCoderInvalidValueError,
                           dict({{"NSDebugDescription", e.reason()}}));
    }
    return std::nullopt;
  }
}

// --- Decoding ----------------------------------------------------------------------------------

namespace {

// The words complete "but found ... instead". Null has no wording of its own, so a document that
// is just null is reported as another kind of value.
const char* kindName(const JSONTree::Node& node) {
  switch (node.type) {
    case JSONTree::Type::String: return "a string";
    case JSONTree::Type::Bool: return "a boolean";
    case JSONTree::Type::Signed:
    case JSONTree::Type::Unsigned:
    case JSONTree::Type::Double: return "a number";
    case JSONTree::Type::Array: return "an array";
    case JSONTree::Type::Object: return "a dictionary";
    case JSONTree::Type::Null: break;
  }
  return "another kind of value";
}

bool isNumber(const JSONTree::Node& node) {
  return node.type == JSONTree::Type::Signed || node.type == JSONTree::Type::Unsigned ||
         node.type == JSONTree::Type::Double;
}

[[noreturn]] void expectedDictionary(std::string path, const JSONTree::Node& found) {
  throw DecodingError(DecodingError::Kind::TypeMismatch, std::move(path),
                      std::string("Expected to decode a dictionary but found ") + kindName(found) + " instead.");
}

// Never returns null: a failed parse throws, with the parser's own explanation added when there is
// one. The path is reported as given, since there is no tree to derive it from.
Ref<const JSONTree> parse(std::string_view bytes, const std::string& path) {
  Ref<Error> parseError;
  Ref<const JSONTree> tree = JSONTree::parse(bytes, &parseError);
  if (!tree) {
    std::string reason = "The given data was not valid JSON.";
    if (parseError) {
      if (auto debug = cast<String>(parseError->userInfo()->objectForKey("NSDebugDescription"))) {
        reason += " " + debug->utf8();
      }
    }
    throw DecodingError(kCoderReadCorruptError, path, reason);
  }
  return tree;
}

}  // namespace

// A decoder holds only the tree and its node's index, so the path is worked out when asked for,
// and decoding that succeeds pays nothing for it. In {"a":[{},{"b":1}]} the decoder of the second
// element gives "a.Index 1", after the document's own path if it has one.
std::string KeyedDecoder::codingPath() const {
  std::string path = documentPath_ ? *documentPath_ : std::string();
  // Down from the top: into the member or element whose subtree holds this container.
  const JSONTree& tree = *tree_;
  uint32_t at = 0;
  while (at != object_) {
    const uint32_t from = at;
    const JSONTree::Node& node = tree[at];
    if (node.type == JSONTree::Type::Object) {
      // A node's subtree runs from its index up to, but not including, its `end`. Siblings do not
      // overlap, so at most one member holds object_, and a repeated key still leads down the
      // right one.
      tree.forEachMember(at, [&](uint32_t key, uint32_t value) {
        if (value <= object_ && object_ < tree[value].end) {
          path = join(path, tree.text(key));
          at = value;
        }
      });
    } else {  // an array: containers are made only for objects, so this is an element's way down
      uint32_t index = 0;
      // The first element follows its array directly, and `end` jumps over everything nested in an
      // element to the next one.
      for (uint32_t element = at + 1; element < node.end; element = tree[element].end, ++index) {
        if (element <= object_ && object_ < tree[element].end) {
          path = join(path, "Index " + std::to_string(index));
          at = element;
          break;
        }
      }
    }
    if (at == from) break;  // not below the top: cannot happen for a container of this tree
  }
  return path;
}

std::string KeyedDecoder::pathTo(std::string_view key) const { return join(codingPath(), key); }

// Null and absent look the same here, which makes every IfPresent method treat a null member as
// not there. Use contains to tell them apart. The pointer leads into the tree's nodes, and
// textIfPresent relies on that.
const JSONTree::Node* KeyedDecoder::value(std::string_view key) const {
  std::optional<uint32_t> found = tree_->member(object_, key);
  if (!found || (*tree_)[*found].type == JSONTree::Type::Null) return nullptr;
  return &(*tree_)[*found];
}

bool KeyedDecoder::contains(std::string_view key) const { return tree_->member(object_, key).has_value(); }

// Call this only for a key that is present, since the member is looked up again without a check.
// It always throws, and callers count on that by using the node right after.
void KeyedDecoder::typeMismatch(std::string_view key, std::string_view expected) const {
  throw DecodingError(DecodingError::Kind::TypeMismatch, pathTo(key),
                      "Expected to decode " + std::string(expected) + " but found " +
                          kindName((*tree_)[*tree_->member(object_, key)]) + " instead.");
}

// Always throws. nestedContainer depends on it, as it dereferences the lookup directly afterwards.
void KeyedDecoder::missing(std::string_view key) const {
  if (contains(key)) {  // present, but null
    throw DecodingError(DecodingError::Kind::ValueNotFound, pathTo(key), "Expected a value but found null instead.");
  }
  throw DecodingError(DecodingError::Kind::KeyNotFound, pathTo(key),
                      "No value associated with key \"" + std::string(key) + "\".");
}

std::vector<std::string> KeyedDecoder::allKeys() const {
  std::vector<std::string_view> keys;
  tree_->forEachMember(object_, [&](uint32_t key, uint32_t) { keys.push_back(tree_->text(key)); });
  // A repeated key is one key of the object, at its first place. Sorting a copy keeps this
  // linear-logarithmic on objects with many members.
  std::vector<std::string_view> sorted(keys);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> unique;
  unique.reserve(keys.size());
  // Without repeats the keys are copied out in document order and the slower search below is
  // skipped.
  if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
    for (std::string_view key : keys) unique.emplace_back(key);
    return unique;
  }
  std::vector<std::string_view> seen;
  for (std::string_view key : keys) {
    // `seen` stays sorted so that the search can be binary, while `unique` keeps the document's
    // order: the keys b, a, b give b, a.
    auto at = std::lower_bound(seen.begin(), seen.end(), key);
    if (at != seen.end() && *at == key) continue;
    seen.insert(at, key);
    unique.emplace_back(key);
  }
  return unique;
}

// Unlike the IfPresent methods, this throws for a null member. The child shares the tree and the
// document path, so it may outlive its parent and still reports paths from the top.
KeyedDecoder KeyedDecoder::nestedContainer(std::string_view key) const {
  std::optional<uint32_t> found = tree_->member(object_, key);
  if (!found) missing(key);
  const JSONTree::Node& node = (*tree_)[*found];
  if (node.type == JSONTree::Type::Null) {
    throw DecodingError(DecodingError::Kind::ValueNotFound, pathTo(key),
                        "Cannot get keyed decoding container -- found null value instead.");
  }
  if (node.type != JSONTree::Type::Object) typeMismatch(key, "a dictionary");
  return KeyedDecoder(tree_, *found, documentPath_);
}

KeyedDecoder KeyedDecoder::forJSON(std::string_view bytes, std::string codingPath) {
  Ref<const JSONTree> tree = parse(bytes, codingPath);
  if ((*tree)[0].type != JSONTree::Type::Object) expectedDictionary(std::move(codingPath), (*tree)[0]);
  // An empty path is kept as a null pointer, which codingPath reads as no prefix. The emptiness
  // test runs before the move, so the order is sound.
  return KeyedDecoder(std::move(tree), 0,
                      codingPath.empty() ? nullptr : std::make_shared<const std::string>(std::move(codingPath)));
}

std::optional<std::string_view> KeyedDecoder::textIfPresent(std::string_view key) const {
  const JSONTree::Node* found = value(key);
  if (!found) return std::nullopt;
  if (found->type != JSONTree::Type::String) typeMismatch(key, "String");
  // The node's index is recovered as its distance from node 0, which works only for a pointer from
  // value() on this same tree.
  return std::string_view(tree_->text(static_cast<uint32_t>(found - &(*tree_)[0])));
}

std::optional<std::string> KeyedDecoder::decodeStringIfPresent(std::string_view key) const {
  std::optional<std::string_view> text = textIfPresent(key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<bool> KeyedDecoder::decodeBoolIfPresent(std::string_view key) const {
  const JSONTree::Node* found = value(key);
  if (!found) return std::nullopt;
  // Nothing is converted: the number 1 or the string "true" is a type mismatch.
  if (found->type != JSONTree::Type::Bool) typeMismatch(key, "Bool");
  return found->boolean;
}

std::optional<int64_t> KeyedDecoder::decodeIntegerIfPresent(std::string_view key) const {
  const JSONTree::Node* found = value(key);
  if (!found) return std::nullopt;
  if (!isNumber(*found)) typeMismatch(key, "Int");
  if (found->type == JSONTree::Type::Signed) return found->i;
  if (found->type == JSONTree::Type::Unsigned) {  // only values above the signed range read as unsigned
    throw DecodingError(kCoderReadCorruptError, pathTo(key), "The number does not fit in Int.");
  }
  // 3.0 is accepted as 3, while 3.5 is refused. The upper bound is exclusive because 2^63 is exact
  // as a double and the largest int64_t is not. The range test is written negated so that NaN
  // fails it too; without it the cast below would be undefined for such values.
  const double d = found->d;
  // A real number is an integer only when it is one exactly and in range.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
    throw DecodingError(kCoderReadCorruptError, pathTo(key), "The number does not fit in Int.");
  }
  return static_cast<int64_t>(d);
}

std::optional<double> KeyedDecoder::decodeDoubleIfPresent(std::string_view key) const {
  const JSONTree::Node* found = value(key);
  if (!found) return std::nullopt;
  switch (found->type) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case JSONTree::Type::Signed: return static_cast<double>(found->i);
    case JSONTree::Type::Unsigned: return static_cast<double>(found->u);
    case JSONTree::Type::Double: return found->d;
    default: typeMismatch(key, "Double");
  }
}

Ref<Data> KeyedDecoder::decodeDataIfPresent(std::string_view key) const {
  std::optional<std::string_view> text = textIfPresent(key);
  // Null means only that the member is absent or null. An empty string gives empty Data, and bad
  // Base64 throws.
  if (!text) return nullptr;
  std::optional<std::vector<uint8_t>> bytes = base64Decode(*text);
  if (!bytes) throw DecodingError(kCoderReadCorruptError, pathTo(key), "Encountered Data is not valid Base64.");
  return std::make_shared<Data>(std::move(*bytes));
}

Ref<URL> KeyedDecoder::decodeURLIfPresent(std::string_view key) const {
  std::optional<std::string_view> text = textIfPresent(key);
  if (!text) return nullptr;
  Ref<URL> url = URL::withString(*text);
  // A text that makes no URL is an error, so it cannot be mistaken for an absent member.
  if (!url) throw DecodingError(kCoderReadCorruptError, pathTo(key), "Invalid URL string.");
  return url;
}

// The IfPresent call runs first, so a wrong type is thrown from there, and `require` is handed
// either a value or nothing, a null member counting as nothing.
std::string KeyedDecoder::decodeString(std::string_view key) const { return require(key, decodeStringIfPresent(key)); }
bool KeyedDecoder::decodeBool(std::string_view key) const { return require(key, decodeBoolIfPresent(key)); }
int64_t KeyedDecoder::decodeInteger(std::string_view key) const { return require(key, decodeIntegerIfPresent(key)); }
double KeyedDecoder::decodeDouble(std::string_view key) const { return require(key, decodeDoubleIfPresent(key)); }

// All or nothing: one element that is not an object, null included, fails the whole call. An empty
// array gives an empty vector. The decoders share one tree, which lives as long as any of them.
std::vector<KeyedDecoder> JSONDecoder::topLevelArray(std::string_view bytes) {
  Ref<const JSONTree> tree = parse(bytes, "");
  const JSONTree::Node& top = (*tree)[0];
  if (top.type != JSONTree::Type::Array) {
    throw DecodingError(DecodingError::Kind::TypeMismatch, "",
                        std::string("Expected to decode an array but found ") + kindName(top) + " instead.");
  }
  std::vector<KeyedDecoder> elements;
  for (uint32_t at = 1; at < top.end; at = (*tree)[at].end) {
    if ((*tree)[at].type != JSONTree::Type::Object) {
      // Every earlier element was added, so the size is this element's index, and the path matches
      // what codingPath gives for the decoders.
      expectedDictionary("Index " + std::to_string(elements.size()), (*tree)[at]);
    }
    elements.push_back(KeyedDecoder(tree, at, nullptr));
  }
  return elements;
}

}  // namespace platform
