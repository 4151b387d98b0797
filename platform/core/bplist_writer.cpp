// Binary property-list writer. Ours rather than libplist's because that library keeps text as
// C strings: text holding a NUL character cannot pass through it, while the platform's strings
// (and so values from a push) can hold any character. The layout is the one described at the
// top of bplist_reader.cpp; this writer emits:
//   - every object once in depth-first order, the root first (topObject 0);
//   - equal leaves (text, numbers, data, dates) once, so repeated dictionary keys share an object;
//   - integers in the smallest of 1, 2, 4 (unsigned) or 8 (signed) bytes; unsigned values above
//     INT64_MAX in the platform's 16-byte form (high half zero);
//   - text as ASCII (0x5n) when every byte is below 0x80, else as UTF-16 (0x6n, code units);
//   - dates as the double of seconds since 2001-01-01, any value (no range limit);
//   - a dictionary that is exactly {"CF$UID": n} (0 <= n < 2^32, an integer) as the UID n
//     (0x8n), since that is its XML spelling and the reader gives it back in that form; keyed
//     archives are built of such references;
//   - object references and offsets in the fewest bytes that hold the largest one.
// Writing is all in memory; the caller stores the result atomically.
#include "platform/core/bplist_writer.h"

#include <cstring>
#include <map>
#include <vector>

namespace platform::detail {

namespace {

struct Invalid {
  std::string why;
};

void appendBigEndian(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = bytes; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

size_t bytesFor(uint64_t value) {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFFull) return 4;
  return 8;
}

void appendInteger(std::string& out, int64_t value) {
  if (value < 0) {
    out.push_back('\x13');
    appendBigEndian(out, static_cast<uint64_t>(value), 8);
    return;
  }
  const size_t n = bytesFor(static_cast<uint64_t>(value));
  out.push_back(static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
  appendBigEndian(out, static_cast<uint64_t>(value), n);
}

// A marker whose low nibble holds the count, or 0xF followed by the count as an integer object.
void appendMarker(std::string& out, uint8_t type, uint64_t count) {
  if (count < 15) {
    out.push_back(static_cast<char>(type | count));
    return;
  }
  out.push_back(static_cast<char>(type | 0x0F));
  appendInteger(out, static_cast<int64_t>(count));
}

void appendDouble(std::string& out, uint8_t marker, double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  out.push_back(static_cast<char>(marker));
  appendBigEndian(out, bits, 8);
}

class Writer {
 public:
  explicit Writer(size_t maxDepth) : maxDepth_(maxDepth) {}

  std::string write(const Id& root) {
    (void)add(root, 0);
    const size_t refSize = bytesFor(objects_.size() - 1);
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& object : objects_) {
      offsets.push_back(out.size());
      out += object.bytes;
      for (size_t ref : object.refs) appendBigEndian(out, ref, refSize);
    }
    const uint64_t tableOffset = out.size();
    const size_t offsetSize = bytesFor(offsets.back());
    for (uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
    out.append(6, '\0');
    out.push_back(static_cast<char>(offsetSize));
    out.push_back(static_cast<char>(refSize));
    appendBigEndian(out, objects_.size(), 8);
    appendBigEndian(out, 0, 8);  // the root is object 0
    appendBigEndian(out, tableOffset, 8);
    return out;
  }

 private:
  // One object of the document: its marker and inline bytes, then (collections) the
  // references to its members.
  struct Object {
    std::string bytes;
    std::vector<size_t> refs;
  };

  size_t add(const Id& value, size_t depth) {
    if (depth > maxDepth_) throw Invalid{"nesting deeper than the limit"};
    if (!value) throw Invalid{"nil"};
    if (auto a = cast<Array>(value)) {
      const size_t index = reserve();
      std::vector<size_t> refs;
      refs.reserve(a->count());
      for (const Id& item : *a) refs.push_back(add(item, depth + 1));
      appendMarker(objects_[index].bytes, 0xA0, refs.size());
      objects_[index].refs = std::move(refs);
      return index;
    }
    if (auto d = cast<Dictionary>(value)) {
      if (auto uid = archiveUID(*d)) {
        std::string bytes;
        const size_t n = bytesFor(*uid);
        bytes.push_back(static_cast<char>(0x80 | (n - 1)));
        appendBigEndian(bytes, *uid, n);
        return leaf(std::move(bytes));
      }
      const size_t index = reserve();
      std::vector<size_t> keys;
      std::vector<size_t> values;
      for (const auto& [k, v] : d->entries()) {
        auto key = cast<String>(k);
        if (!key) throw Invalid{"dictionary key of class " + k->className() + " (keys must be strings)"};
        keys.push_back(leaf(textBytes(*key)));
        values.push_back(add(v, depth + 1));
      }
      appendMarker(objects_[index].bytes, 0xD0, keys.size());
      keys.insert(keys.end(), values.begin(), values.end());
      objects_[index].refs = std::move(keys);
      return index;
    }
    return leaf(leafBytes(value));
  }

  static std::optional<uint64_t> archiveUID(const Dictionary& d) {
    if (d.count() != 1) return std::nullopt;
    auto n = cast<Number>(d.objectForKey(str("CF$UID")));
    if (!n || n->kind() == Number::Kind::Bool || n->kind() == Number::Kind::Double) return std::nullopt;
    if (n->kind() == Number::Kind::Signed && n->longLongValue() < 0) return std::nullopt;
    const uint64_t value = n->unsignedLongLongValue();
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return value;
  }

  size_t reserve() {
    objects_.emplace_back();
    return objects_.size() - 1;
  }

  size_t leaf(std::string bytes) {
    auto [it, added] = leaves_.try_emplace(bytes, objects_.size());
    if (added) objects_.push_back(Object{std::move(bytes), {}});
    return it->second;
  }

  static std::string textBytes(const String& text) {
    const std::string& utf8 = text.utf8();
    std::string out;
    bool ascii = true;
    for (unsigned char c : utf8) ascii = ascii && c < 0x80;
    if (ascii) {
      appendMarker(out, 0x50, utf8.size());
      out += utf8;
      return out;
    }
    const std::u16string units = text.utf16();
    appendMarker(out, 0x60, units.size());
    for (char16_t unit : units) appendBigEndian(out, unit, 2);
    return out;
  }

  static std::string leafBytes(const Id& value) {
    std::string out;
    if (auto s = cast<String>(value)) return textBytes(*s);
    if (auto n = cast<Number>(value)) {
      switch (n->kind()) {
        case Number::Kind::Bool: out.push_back(n->boolValue() ? '\x09' : '\x08'); break;
        case Number::Kind::Signed: appendInteger(out, n->longLongValue()); break;
        case Number::Kind::Unsigned:
          if (n->unsignedLongLongValue() > static_cast<uint64_t>(INT64_MAX)) {
            out.push_back('\x14');
            appendBigEndian(out, 0, 8);
            appendBigEndian(out, n->unsignedLongLongValue(), 8);
          } else {
            appendInteger(out, static_cast<int64_t>(n->unsignedLongLongValue()));
          }
          break;
        case Number::Kind::Double: appendDouble(out, 0x23, n->doubleValue()); break;
      }
      return out;
    }
    if (auto d = cast<Data>(value)) {
      appendMarker(out, 0x40, d->bytes().size());
      out.append(reinterpret_cast<const char*>(d->bytes().data()), d->bytes().size());
      return out;
    }
    if (auto when = cast<Date>(value)) {
      appendDouble(out, 0x33, when->timeIntervalSinceReferenceDate());
      return out;
    }
    throw Invalid{"object of class " + value->className()};
  }

  const size_t maxDepth_;
  std::vector<Object> objects_;
  std::map<std::string, size_t> leaves_;  // encoded leaf → its object index
};

}  // namespace

std::optional<std::string> writeBinaryPropertyList(const Id& plist, size_t maxDepth, std::string& why) {
  try {
    return Writer(maxDepth).write(plist);
  } catch (const Invalid& e) {
    why = e.why;
    return std::nullopt;
  }
}

}  // namespace platform::detail
