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

#include <algorithm>
#include <cstring>
#include <string_view>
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
    out.reserve(out.size() + arena_.size() + refs_.size() * refSize + objects_.size() * 4 + 32);
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& object : objects_) {
      offsets.push_back(out.size());
      out.append(arena_, object.bytesAt, object.bytesLength);
      for (size_t i = 0; i < object.refsLength; ++i) appendBigEndian(out, refs_[object.refsAt + i], refSize);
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
  // One object of the document: its marker and inline bytes (a span of `arena_`), then
  // (collections) the references to its members (a span of `refs_`). Spans rather than a string
  // and a vector per object: a keyed archive is hundreds of small objects.
  struct Object {
    size_t bytesAt = 0;
    size_t bytesLength = 0;
    size_t refsAt = 0;
    size_t refsLength = 0;
  };

  // A collection's marker goes into the arena when its members are known; its references are
  // gathered on `scratch_` (a stack shared by the nesting) and moved into `refs_` at the end.
  void finishCollection(size_t index, uint8_t type, size_t count, size_t scratchFrom) {
    Object& object = objects_[index];
    object.bytesAt = arena_.size();
    appendMarker(arena_, type, count);
    object.bytesLength = arena_.size() - object.bytesAt;
    object.refsAt = refs_.size();
    object.refsLength = scratch_.size() - scratchFrom;
    refs_.insert(refs_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(scratchFrom), scratch_.end());
    scratch_.resize(scratchFrom);
  }

  size_t add(const Id& value, size_t depth) {
    if (depth > maxDepth_) throw Invalid{"nesting deeper than the limit"};
    if (!value) throw Invalid{"nil"};
    if (auto a = cast<Array>(value)) {
      const size_t index = reserve();
      const size_t from = scratch_.size();
      for (const Id& item : *a) {
        const size_t ref = add(item, depth + 1);
        scratch_.push_back(ref);
      }
      finishCollection(index, 0xA0, scratch_.size() - from, from);
      return index;
    }
    if (auto d = cast<Dictionary>(value)) {
      if (auto uid = archiveUID(*d)) {
        const size_t start = beginLeaf();
        const size_t n = bytesFor(*uid);
        arena_.push_back(static_cast<char>(0x80 | (n - 1)));
        appendBigEndian(arena_, *uid, n);
        return endLeaf(start);
      }
      const size_t index = reserve();
      // Each key is written just before its value, as the entries come; the references are
      // kept as all keys, then all values, in slots reserved on the scratch stack (the members'
      // own collections stack theirs above).
      const size_t count = d->count();
      const size_t from = scratch_.size();
      scratch_.resize(from + 2 * count);
      size_t entry = 0;
      d->enumerateKeysAndObjects([&](const Id& k, const Id& v, bool& stop) {
        if (entry == count) {
          stop = true;
          return;
        }
        auto key = cast<String>(k);
        if (!key) throw Invalid{"dictionary key of class " + k->className() + " (keys must be strings)"};
        const size_t start = beginLeaf();
        appendText(*key);
        scratch_[from + entry] = endLeaf(start);
        const size_t ref = add(v, depth + 1);
        scratch_[from + count + entry] = ref;
        ++entry;
      });
      if (entry < count) {
        const auto base = scratch_.begin() + static_cast<std::ptrdiff_t>(from);
        std::copy(base + static_cast<std::ptrdiff_t>(count), base + static_cast<std::ptrdiff_t>(count + entry),
                  base + static_cast<std::ptrdiff_t>(entry));
      }
      scratch_.resize(from + 2 * entry);
      finishCollection(index, 0xD0, entry, from);
      return index;
    }
    const size_t start = beginLeaf();
    appendLeaf(value);
    return endLeaf(start);
  }

  static std::optional<uint64_t> archiveUID(const Dictionary& d) {
    if (d.count() != 1) return std::nullopt;
    static const Id uidKey = str("CF$UID");
    auto n = cast<Number>(d.objectForKey(uidKey));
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

  // A leaf's bytes are appended to the arena between `beginLeaf` and `endLeaf`; an equal leaf
  // written before is reused and the new bytes are taken back.
  [[nodiscard]] size_t beginLeaf() const { return arena_.size(); }

  size_t endLeaf(size_t start) {
    const std::string_view bytes(arena_.data() + start, arena_.size() - start);
    const size_t hash = std::hash<std::string_view>{}(bytes);
    if (2 * (leafCount_ + 1) > leaves_.size()) growLeaves();
    const size_t mask = leaves_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      Leaf& leaf = leaves_[at];
      if (leaf.index == kNoLeaf) {
        leaf = Leaf{hash, objects_.size()};
        ++leafCount_;
        objects_.push_back(Object{start, bytes.size(), 0, 0});
        return leaf.index;
      }
      if (leaf.hash != hash) continue;
      const Object& known = objects_[leaf.index];
      if (std::string_view(arena_.data() + known.bytesAt, known.bytesLength) == bytes) {
        arena_.resize(start);
        return leaf.index;
      }
    }
  }

  // Doubles the leaf table (at most half full), placing each leaf again by its hash.
  void growLeaves() {
    std::vector<Leaf> old(std::max<size_t>(64, 2 * leaves_.size()), Leaf{});
    old.swap(leaves_);
    const size_t mask = leaves_.size() - 1;
    for (const Leaf& leaf : old) {
      if (leaf.index == kNoLeaf) continue;
      size_t at = leaf.hash & mask;
      while (leaves_[at].index != kNoLeaf) at = (at + 1) & mask;
      leaves_[at] = leaf;
    }
  }

  void appendText(const String& text) {
    const std::string& utf8 = text.utf8();
    bool ascii = true;
    for (unsigned char c : utf8) ascii = ascii && c < 0x80;
    if (ascii) {
      appendMarker(arena_, 0x50, utf8.size());
      arena_ += utf8;
      return;
    }
    const std::u16string units = text.utf16();
    appendMarker(arena_, 0x60, units.size());
    for (char16_t unit : units) appendBigEndian(arena_, unit, 2);
  }

  void appendLeaf(const Id& value) {
    std::string& out = arena_;
    if (auto s = cast<String>(value)) return appendText(*s);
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
      return;
    }
    if (auto d = cast<Data>(value)) {
      appendMarker(out, 0x40, d->bytes().size());
      out.append(reinterpret_cast<const char*>(d->bytes().data()), d->bytes().size());
      return;
    }
    if (auto when = cast<Date>(value)) {
      appendDouble(out, 0x33, when->timeIntervalSinceReferenceDate());
      return;
    }
    throw Invalid{"object of class " + value->className()};
  }

  const size_t maxDepth_;
  std::vector<Object> objects_;
  std::string arena_;                               // every object's marker and inline bytes
  std::vector<size_t> refs_;                        // every collection's member references
  std::vector<size_t> scratch_;                     // references of the collections being built
  // Every leaf by the hash of its bytes, so that an equal leaf is written once: open addressing
  // with linear probing, a power-of-two size and at most half full.
  static constexpr size_t kNoLeaf = ~size_t{0};
  struct Leaf {
    size_t hash = 0;
    size_t index = kNoLeaf;
  };
  std::vector<Leaf> leaves_;
  size_t leafCount_ = 0;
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
