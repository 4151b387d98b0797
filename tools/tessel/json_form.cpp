// The JSON form of node stores (json_form.h).
#include "tools/tessel/json_form.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/objects/utf8.h"
#include "support/brindle/json.h"
#include "tessel/serialize/node_serializer.h"

namespace tesseltool {

// Accepts upper and lower case and needs no leading zeros, so "1f" and "000000000000001f" are the
// same id, 31. A value that is not a string becomes an empty text here and fails the same check as
// an empty string. `where` starts the message, so the caller decides how the place is named.
uint64_t parseId(const brindle::dynamic& value, const std::string& where) {
  const std::string text = value.isString() ? std::string(value.getString()) : std::string();
  if (text.empty() || text.size() > 16 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    throw std::runtime_error(where + ": an id must be a string of 1 to 16 hexadecimal digits");
  }
  // Cannot overflow, since 16 hexadecimal digits fill exactly 64 bits. The digit check has already
  // refused the sign, leading space and "0x" that stoull itself would accept.
  return std::stoull(text, nullptr, 16);
}

namespace {

using brindle::dynamic;
using tessel::NodeKey;

std::string quoted(std::string_view text) { return brindle::toJson(dynamic(text)); }

constexpr char kHexDigits[] = "0123456789abcdef";

// A text of the node store in the form's escaped shape (json_form.h): UTF-8 not led by a zero byte
// as it is, anything else as a zero character and the hexadecimal digits of the bytes.
std::string textForm(std::string_view text) {
  // A text led by a zero byte is escaped even when it is valid UTF-8; left as it is, textBytes
  // would take it for the escaped shape. The bytes FF 41 become the zero character followed by
  // "ff41".
  if ((text.empty() || text.front() != '\0') && platform::isValidUTF8(text)) return std::string(text);
  std::string out(1, '\0');
  out.reserve(1 + 2 * text.size());
  // The unsigned type keeps both digit indexes within 0 to 15; a negative char would index before
  // the table.
  for (const unsigned char byte : text) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
  }
  return out;
}

std::string quotedText(std::string_view text) { return quoted(textForm(text)); }

// A double as the form writes it: a JSON number, or the name of a non-finite value as a string.
std::string doubleJson(double value) {
  // JSON has no literal for these values. FieldReader::real reads the same three names back, so
  // the spellings must stay in step.
  if (std::isnan(value)) return "\"NaN\"";
  if (std::isinf(value)) return value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  return brindle::toJson(dynamic(value));
}

// Gives 0 to 15, or -1 for any other character, which textBytes relies on to stop. Upper case is
// read too, although textForm writes only lower case.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends "[TAG,VALUE]" for each kind.
class JsonFieldWriter final : public tessel::Field::Visitor {
 public:
  // Holds a reference to the caller's string, which must outlive the writer. nodesJson appends
  // names and punctuation to that same string between visits, which is why the visit methods
  // ignore the field name they are given.
  explicit JsonFieldWriter(std::string& out) : out_(out) {}
  void visitNull(std::string_view) override { out_ += "[\"n\",null]"; }
  void visitEmptyVector(std::string_view) override { out_ += "[\"E\",null]"; }
  void visitBool(std::string_view, bool value) override { tagged('b', value ? "true" : "false"); }
  void visitInt(std::string_view, int32_t value) override { tagged('i', std::to_string(value)); }
  // The digits are written directly, without passing through a double, so large values stay exact.
  // Only the tag tells a 64-bit 5 from a 32-bit 5.
  void visitInt64(std::string_view, int64_t value) override { tagged('l', std::to_string(value)); }
  void visitDouble(std::string_view, double value) override { tagged('d', doubleJson(value)); }
  void visitString(std::string_view, std::string_view value) override { tagged('s', quotedText(value)); }
  // Only the id part of a key is written; FieldReader puts 0 in the other part when it reads the
  // key back.
  void visitNodeKey(std::string_view, const NodeKey& value) override { tagged('r', quoted(idText(value.id))); }
  void visitBoolVector(std::string_view, const std::vector<bool>& value) override {
    tagged('B', join(value, [](bool b) { return std::string(b ? "true" : "false"); }));
  }
  void visitIntVector(std::string_view, const std::vector<int32_t>& value) override {
    tagged('I', join(value, [](int32_t v) { return std::to_string(v); }));
  }
  void visitInt64Vector(std::string_view, const std::vector<int64_t>& value) override {
    tagged('L', join(value, [](int64_t v) { return std::to_string(v); }));
  }
  void visitDoubleVector(std::string_view, const std::vector<double>& value) override {
    tagged('D', join(value, [](double v) { return doubleJson(v); }));
  }
  void visitStringVector(std::string_view, const std::vector<std::string>& value) override {
    tagged('S', join(value, [](const std::string& v) { return quotedText(v); }));
  }
  void visitNodeKeyVector(std::string_view, const std::vector<NodeKey>& value) override {
    tagged('R', join(value, [](const NodeKey& v) { return quoted(idText(v.id)); }));
  }

 private:
  // `value` must already be JSON text, because nothing is escaped here: tag 'i' with "7" appends
  // ["i",7].
  void tagged(char tag, const std::string& value) {
    out_ += "[\"";
    out_ += tag;
    out_ += "\",";
    out_ += value;
    out_ += ']';
  }
  template <class Vector, class Text>
  static std::string join(const Vector& values, Text text) {
    // An empty vector gives "[]", which keeps its element type through the tag, unlike the 'E'
    // form.
    std::string out = "[";
    bool first = true;
    for (const auto& value : values) {
      if (!first) out += ',';
      first = false;
      out += text(value);
    }
    return out + "]";
  }

  std::string& out_;
};

// The bytes a text of the form stands for (json_form.h); throws std::runtime_error starting with
// `where` for a zero-led text whose rest is not pairs of hexadecimal digits.
std::string textBytes(std::string_view text, const std::string& where) {
  if (text.empty() || text.front() != '\0') return std::string(text);
  const std::string_view digits = text.substr(1);
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  // The bound leaves an odd last digit unread, and a bad pair ends the loop early. Both cases show
  // up as a shortfall in the length check below.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int high = hexValue(digits[i]), low = hexValue(digits[i + 1]);
    if (high < 0 || low < 0) break;
    bytes += static_cast<char>(high << 4 | low);
  }
  // "ff41" gives two bytes and 4 equals 4; "ff4" gives one byte and 2 differs from 3, so it
  // throws. A lone zero character has no digits and passes as an empty text.
  if (bytes.size() * 2 != digits.size()) {
    throw std::runtime_error(where + ": a text led by \\u0000 must go on with pairs of hexadecimal digits");
  }
  return bytes;
}

// Turns one [TAG, VALUE] entry back into a field, the reverse of JsonFieldWriter. The name is
// owned but `where_` is a reference, so the caller's string must live as long as the reader. Every
// refusal throws std::runtime_error starting with that place.
class FieldReader {
 public:
  FieldReader(std::string name, const std::string& where) : name_(std::move(name)), where_(where) {}

  tessel::FieldPtr read(const dynamic& entry) {
    // The order matters: the first item is looked at only once the entry is known to be an array
    // of two.
    if (!entry.isArray() || entry.size() != 2 || !entry.arrayItems()[0].isString() ||
        entry.arrayItems()[0].getString().size() != 1) {
      fail("a field must be [TAG, VALUE] with a one-letter tag");
    }
    const char tag = entry.arrayItems()[0].getString()[0];
    const dynamic& value = entry.arrayItems()[1];
    // Each tag must match the one JsonFieldWriter writes for the same kind. Every case returns or
    // throws, so control never runs off the end.
    switch (tag) {
      case 'n': requireNull(value); return tessel::makeNullFieldForName(name_);
      case 'E': requireNull(value); return tessel::makeEmptyVectorFieldForName(name_);
      case 'b': return tessel::makeBoolFieldForName(name_, boolean(value));
      case 'i': return tessel::makeIntFieldForName(name_, int32(value));
      case 'l': return tessel::makeInt64FieldForName(name_, int64(value));
      case 'd': return tessel::makeDoubleFieldForName(name_, real(value));
      case 's': return tessel::makeStringFieldForName(name_, string(value));
      case 'r': return tessel::makeNodeKeyFieldForName(name_, NodeKey{0, parseId(value, where_)});
      case 'B': return tessel::makeBoolVectorFieldForName(name_, each<bool>(value, &FieldReader::boolean));
      case 'I': return tessel::makeIntVectorFieldForName(name_, each<int32_t>(value, &FieldReader::int32));
      case 'L': return tessel::makeInt64VectorFieldForName(name_, each<int64_t>(value, &FieldReader::int64));
      case 'D': return tessel::makeDoubleVectorFieldForName(name_, each<double>(value, &FieldReader::real));
      case 'S': return tessel::makeStringVectorFieldForName(name_, each<std::string>(value, &FieldReader::string));
      case 'R': return tessel::makeNodeKeyVectorFieldForName(name_, each<NodeKey>(value, &FieldReader::key));
      default: fail(std::string("unknown tag '") + tag + "'");
    }
  }

 private:
  [[noreturn]] void fail(const std::string& problem) const { throw std::runtime_error(where_ + ": " + problem); }
  void requireNull(const dynamic& value) const {
    if (!value.isNull()) fail("the value of 'n' and 'E' must be null");
  }
  bool boolean(const dynamic& value) const {
    if (!value.isBool()) fail("expected a boolean");
    return value.getBool();
  }
  // A value held as a double is refused, not rounded.
  int64_t int64(const dynamic& value) const {
    if (!value.isInt()) fail("expected an integer");
    return value.getInt();
  }
  int32_t int32(const dynamic& value) const {
    const int64_t v = int64(value);
    // The range is tested at 64 bits, before the cast: 2147483648 is refused instead of turning
    // into a negative number.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      fail("expected a 32-bit integer");
    }
    return static_cast<int32_t>(v);
  }
  double real(const dynamic& value) const {
    // A whole number such as 3 is accepted for a double field. Beyond 2^53 the conversion may
    // round.
    if (value.isInt()) return static_cast<double>(value.getInt());
    if (value.isString()) {
      const std::string_view name = value.getString();
      if (name == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (name == "Infinity") return std::numeric_limits<double>::infinity();
      if (name == "-Infinity") return -std::numeric_limits<double>::infinity();
    }
    // A string other than the three names also ends up here and is refused.
    if (!value.isDouble()) fail("expected a number (or \"NaN\", \"Infinity\", \"-Infinity\")");
    return value.getDouble();
  }
  std::string string(const dynamic& value) const {
    if (!value.isString()) fail("expected a string");
    return textBytes(value.getString(), where_);
  }
  NodeKey key(const dynamic& value) const { return NodeKey{0, parseId(value, where_)}; }

  // `read` is one of this class's const member functions, applied to each item. One bad item
  // throws and drops the whole list; the message names the field but not the item's position. An
  // empty list gives an empty vector of type T.
  template <class T, class Read>
  std::vector<T> each(const dynamic& value, Read read) const {
    if (!value.isArray()) fail("expected a list");
    std::vector<T> values;
    values.reserve(value.size());
    for (const dynamic& item : value.arrayItems()) values.push_back((this->*read)(item));
    return values;
  }

  std::string name_;
  const std::string& where_;
};

constexpr std::string_view kPrimaryKeyName = "__primary_key__";

}  // namespace

// For callers that need a plain JSON number: it throws where doubleJson would write a quoted name.
std::string finiteDoubleJson(double value) {
  if (!std::isfinite(value)) throw std::runtime_error("the number " + doubleJson(value) + " has no JSON form");
  return brindle::toJson(dynamic(value));
}

// Fills 16 places from the right, four bits a step: 0x2a puts 'a' last, '2' before it, and leaves
// fourteen zeros. The fixed width makes text order equal numeric order, and parseId reads the
// result back.
std::string idText(uint64_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) text[static_cast<std::size_t>(i)] = kDigits[id & 0xF];
  return text;
}

std::string nodesJson(const tessel::NodeStore& store) {
  std::vector<tessel::NodePtr> nodes;
  nodes.reserve(store.size());
  for (const auto& [key, node] : store) nodes.push_back(node);
  // Sorting by id makes the text independent of the order in which the store yields its nodes.
  // Fields keep the node's own order.
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });

  std::string out = "{";
  JsonFieldWriter writer(out);
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    if (n > 0) out += ',';
    out += quoted(idText(nodes[n]->id())) + ":{";
    const auto& fields = nodes[n]->fields();
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f > 0) out += ',';
      out += quotedText(fields[f]->name()) + ':';
      tessel::visitField(*fields[f], writer);
    }
    out += '}';
  }
  out += "}";
  return out;
}

// Without a root the "root" member is left out, which parseJsonForm reads as no root. It does not
// read "version" back.
std::string dumpJson(uint32_t version, std::optional<NodeKey> root, const tessel::NodeStore& store) {
  std::string out = "{\"version\":" + std::to_string(version);
  if (root) out += ",\"root\":" + quoted(idText(root->id));
  return out + ",\"nodes\":" + nodesJson(store) + "}";
}

tessel::NodeStore parseNodes(const dynamic& nodes) {
  if (!nodes.isObject()) throw std::runtime_error("\"nodes\" must be an object");
  tessel::NodeStore store;
  for (const auto& [id, fields] : nodes.objectItems()) {
    const std::string where = "node " + quoted(id.asStringValue());
    tessel::Node::Builder builder(tessel::emptyNodeKind());
    builder.setId(parseId(id, where));
    if (!fields.isObject()) throw std::runtime_error(where + ": the fields must be an object");
    for (const auto& [name, entry] : fields.objectItems()) {
      // The name is quoted in its escaped form for messages, then decoded for the field itself.
      // This string outlives the temporary FieldReader that refers to it.
      const std::string fieldWhere = where + " field " + quoted(name.getString());
      builder.setField(FieldReader(textBytes(name.getString(), fieldWhere), fieldWhere).read(entry));
    }
    store.put(builder.build());
  }
  return store;
}

// The root's id is parsed but not looked up among the nodes; encodeJsonForm makes that check.
JsonForm parseJsonForm(const dynamic& document) {
  if (!document.isObject()) throw std::runtime_error("the document is not a JSON object");
  JsonForm form;
  if (const dynamic* root = document.find("root")) form.root = NodeKey{0, parseId(*root, "root")};
  const dynamic* nodes = document.find("nodes");
  if (nodes == nullptr || !nodes->isObject()) throw std::runtime_error("\"nodes\" must be an object");
  form.store = parseNodes(*nodes);
  return form;
}

// Writes the version, the root id if there is one, then the nodes. A missing root leaves no marker
// in the bytes. Both paths call finish() before the bytes are returned.
std::string encodeJsonForm(const JsonForm& form, bool version3) {
  if (form.root && !form.store.contains(*form.root)) throw std::runtime_error("the root is not one of the nodes");
  std::string bytes;
  tessel::serialize::OutputArchive archive(bytes);
  archive.write<uint32_t>(version3 ? tessel::serialize::kOldestReadVersion : tessel::serialize::kWrittenVersion);
  if (form.root) archive.write<uint64_t>(form.root->id);
  if (!version3) {
    tessel::serialize::serializeNodeStore(archive, form.store);
    archive.finish();
    return bytes;
  }
  // Version 3 records: the id travels as the first field, an 'l' named "__primary_key__".
  archive.write<uint64_t>(form.store.size());
  tessel::serialize::SerializingFieldVisitor visitor(archive);
  for (const auto& [key, node] : form.store) {
    // The key is written under this name, so a field of the same name would put two of them in one
    // record.
    if (node->findField(kPrimaryKeyName)) {
      throw std::runtime_error("node " + quoted(idText(key.id)) +
                               ": a field named \"__primary_key__\" cannot be kept in version 3");
    }
    // The extra one counts the key field: a node with two fields announces three.
    archive.write<uint64_t>(node->fields().size() + 1);
    archive.writeString(kPrimaryKeyName);
    // The cast keeps all 64 bits, so id ffffffffffffffff travels as -1.
    visitor.visitInt64(kPrimaryKeyName, static_cast<int64_t>(key.id));
    tessel::serialize::serializeFieldRecords(archive, *node);
  }
  archive.finish();
  return bytes;
}

// Only the version mismatch message is replaced, by one that names the version found; any other
// message passes through unchanged. `bytes` must be the input the reader refused, from its start.
std::string readerFailureText(std::string_view message, std::string_view bytes) {
  if (message != tessel::serialize::kVersionMismatchMessage) return std::string(message);
  uint32_t version = 0;
  if (bytes.size() < sizeof version) return "too short to hold a version";
  // Copied because the bytes need not be aligned for a 32-bit read; the size check above makes
  // sure four are there.
  std::memcpy(&version, bytes.data(), sizeof version);  // little-endian, as the format writes it
  return "version " + std::to_string(version) + ", where only versions " +
         std::to_string(tessel::serialize::kOldestReadVersion) + " and " +
         std::to_string(tessel::serialize::kWrittenVersion) + " are read";
}

}  // namespace tesseltool
