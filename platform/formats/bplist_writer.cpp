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
#include "platform/formats/bplist_writer.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/objects/ascii_run.h"

namespace platform::detail {

namespace {

struct Invalid {
  std::string why;
};

void appendBigEndian(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = bytes; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The same into `out`, which has room for them.
void putBigEndian(char* out, uint64_t value, size_t bytes) {
  switch (bytes) {
    case 1: out[0] = static_cast<char>(value & 0xFF); return;
    case 2:
      out[0] = static_cast<char>((value >> 8) & 0xFF);
      out[1] = static_cast<char>(value & 0xFF);
      return;
    default:
      for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xFF);
  }
}

bool isAscii(std::string_view text) { return asciiRunAt(text, 0) == text.size(); }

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


uint64_t bitsOf(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A platform value graph through the builder.
class GraphWriter {
 public:
  GraphWriter(BinaryPropertyListBuilder& builder, size_t maxDepth) : builder_(builder), maxDepth_(maxDepth) {}

  size_t add(const Id& value, size_t depth) {
    if (depth > maxDepth_) throw Invalid{"nesting deeper than the limit"};
    if (!value) throw Invalid{"nil"};
    if (auto a = cast<Array>(value)) {
      const auto array = builder_.beginArray();
      for (const Id& item : *a) {
        const size_t ref = add(item, depth + 1);
        builder_.push(ref);
      }
      builder_.endArray(array);
      return array.index;
    }
    if (auto d = cast<Dictionary>(value)) {
      if (auto uid = archiveUID(*d)) return builder_.uid(*uid);
      // Each key is written just before its value, as the entries come.
      const auto dictionary = builder_.beginDictionary(d->count());
      size_t entry = 0;
      d->enumerateKeysAndObjects([&](const Id& k, const Id& v, bool& stop) {
        if (entry == dictionary.count) {
          stop = true;
          return;
        }
        auto key = cast<String>(k);
        if (!key) throw Invalid{"dictionary key of class " + k->className() + " (keys must be strings)"};
        builder_.setKey(dictionary, entry, builder_.text(*key));
        const size_t ref = add(v, depth + 1);
        builder_.setValue(dictionary, entry, ref);
        ++entry;
      });
      builder_.endDictionary(dictionary, entry);
      return dictionary.index;
    }
    if (auto s = cast<String>(value)) return builder_.text(*s);
    if (auto n = cast<Number>(value)) return builder_.number(*n);
    if (auto bytes = cast<Data>(value)) return builder_.data(bytes->bytes().data(), bytes->bytes().size());
    if (auto when = cast<Date>(value)) return builder_.date(when->timeIntervalSinceReferenceDate());
    throw Invalid{"object of class " + value->className()};
  }

 private:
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

  BinaryPropertyListBuilder& builder_;
  const size_t maxDepth_;
};

}  // namespace

// --- BinaryPropertyListBuilder ------------------------------------------------------------------

size_t BinaryPropertyListBuilder::reserve() {
  objects_.push_back(Object{});
  return objects_.size() - 1;
}

// A collection's marker goes into the arena when its members are known; its references are
// gathered on `scratch_` (a stack shared by the nesting) and moved into `refs_` at the end.
void BinaryPropertyListBuilder::finishCollection(size_t index, uint8_t type, size_t count, size_t scratchFrom) {
  Object& object = objects_[index];
  object.bytesAt = arena_.size();
  appendMarker(arena_, type, count);
  object.bytesLength = arena_.size() - object.bytesAt;
  object.refsAt = refs_.size();
  object.refsLength = scratch_.size() - scratchFrom;
  objectBytes_ += object.bytesLength;
  objectRefs_ += object.refsLength;
  refs_.insert(refs_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(scratchFrom), scratch_.end());
  scratch_.resize(scratchFrom);
}

BinaryPropertyListBuilder::Collection BinaryPropertyListBuilder::beginArray() {
  return Collection{reserve(), scratch_.size(), 0};
}

void BinaryPropertyListBuilder::endArray(const Collection& array) {
  finishCollection(array.index, 0xA0, scratch_.size() - array.from, array.from);
}

// A dictionary's references go straight into `refs_`, where its 2 × count slots are set aside
// when it begins (collections nested in it gather theirs after them).
BinaryPropertyListBuilder::Collection BinaryPropertyListBuilder::beginDictionary(size_t count) {
  const Collection dictionary{reserve(), refs_.size(), count};
  refs_.resize(dictionary.from + 2 * count);
  return dictionary;
}

void BinaryPropertyListBuilder::endDictionary(const Collection& dictionary, size_t entries) {
  const size_t from = dictionary.from;
  const size_t count = dictionary.count;
  if (entries < count) {
    // The values follow the keys written; the slots left over stay unused.
    const auto base = refs_.begin() + static_cast<std::ptrdiff_t>(from);
    std::copy(base + static_cast<std::ptrdiff_t>(count), base + static_cast<std::ptrdiff_t>(count + entries),
              base + static_cast<std::ptrdiff_t>(entries));
  }
  Object& object = objects_[dictionary.index];
  object.bytesAt = arena_.size();
  appendMarker(arena_, 0xD0, entries);
  object.bytesLength = arena_.size() - object.bytesAt;
  object.refsAt = from;
  object.refsLength = 2 * entries;
  objectBytes_ += object.bytesLength;
  objectRefs_ += object.refsLength;
}

// A leaf's bytes are appended to the arena between `beginLeaf` and `keepLeaf`; an equal leaf
// kept before is reused and the new bytes are taken back.
void BinaryPropertyListBuilder::reserve(size_t objects, size_t bytes) {
  objects_.reserve(objects);
  arena_.reserve(bytes);
  refs_.reserve(objects);
  scratch_.reserve(objects);
  // About half the objects are text or data leaves (a keyed archive's keys).
  kept_.reserve(objects / 2);
  if (kept_.empty() && leaves_.size() < objects) {
    size_t slots = 256;
    while (slots < objects) slots *= 2;
    leaves_.assign(slots, Leaf{});
  }
}

void BinaryPropertyListBuilder::clear() {
  ++document_;  // the constant leaves stay, none placed yet
  objects_.clear();
  objectBytes_ = 0;
  objectRefs_ = 0;
  arena_.clear();
  refs_.clear();
  scratch_.clear();
  if (!kept_.empty()) std::fill(leaves_.begin(), leaves_.end(), Leaf{});
  kept_.clear();
  if (valueCount_ != 0) std::fill(values_.begin(), values_.end(), ValueLeaf{});
  valueCount_ = 0;
  booleans_[0] = booleans_[1] = kNoLeaf;
  std::fill(uids_.begin(), uids_.end(), kNoLeaf);
}

uint32_t BinaryPropertyListBuilder::keepLeaf(size_t start) {
  return keepLeaf(start, hashBytes(std::string_view(arena_.data() + start, arena_.size() - start)));
}

size_t BinaryPropertyListBuilder::placeKept(uint32_t kept) {
  Kept& leaf = kept_[kept];
  leaf.index = objects_.size();
  objects_.push_back(Object{leaf.bytesAt, leaf.bytesLength, 0, 0, leaf.encoded});
  objectBytes_ += leaf.bytesLength;
  return leaf.index;
}

uint32_t BinaryPropertyListBuilder::keepConstant(std::string_view encoded, size_t hash) {
  if (const uint32_t known = findConstant(encoded, hash); known != UINT32_MAX) return known | kConstantLeaf;
  // Equal bytes kept in this document before the constant was: that leaf, for this document.
  if (!kept_.empty()) {
    const Leaf& leaf = leafSlot(encoded, hash);
    if (leaf.kept != 0) return leaf.kept - 1;
  }
  if (2 * (constants_.size() + 1) > constantSlots_.size()) {
    refill(constantSlots_, std::max<size_t>(64, 2 * constantSlots_.size()), constants_.size(),
           [this](size_t i) { return constants_[i].hash; });
  }
  const std::string& bytes = constantBytes_.emplace_back(encoded);
  constants_.push_back(Constant{bytes.data(), bytes.size(), hash, 0, 0});
  placeSlot(constantSlots_, hash, static_cast<uint32_t>(constants_.size()));
  return static_cast<uint32_t>(constants_.size() - 1) | kConstantLeaf;
}

uint32_t BinaryPropertyListBuilder::keepLeaf(size_t start, size_t hash) {
  const size_t length = arena_.size() - start;
  // A constant leaf of the same bytes is the leaf.
  if (const uint32_t known = findConstant(std::string_view(arena_.data() + start, length), hash); known != UINT32_MAX) {
    arena_.resize(start);
    return known | kConstantLeaf;
  }
  Leaf& leaf = leafSlot(std::string_view(arena_.data() + start, length), hash);
  if (leaf.kept != 0) {
    arena_.resize(start);
    return leaf.kept - 1;
  }
  kept_.push_back(Kept{start, length, hash, kNoLeaf, nullptr});
  leaf = Leaf{static_cast<uint32_t>(hash), static_cast<uint32_t>(kept_.size())};
  return leaf.kept - 1;
}

// Doubles the leaf table (at most half full), placing each kept leaf again by its hash.
void BinaryPropertyListBuilder::growLeaves() {
  refill(leaves_, std::max<size_t>(256, 2 * leaves_.size()), kept_.size(), [this](size_t i) { return kept_[i].hash; });
}

void BinaryPropertyListBuilder::placeSlot(std::vector<Leaf>& table, size_t hash, uint32_t number) {
  const size_t mask = table.size() - 1;
  size_t at = hash & mask;
  while (table[at].kept != 0) at = (at + 1) & mask;
  table[at] = Leaf{static_cast<uint32_t>(hash), number};
}

template <class HashOf>
void BinaryPropertyListBuilder::refill(std::vector<Leaf>& table, size_t size, size_t count, HashOf hashOf) {
  table.assign(size, Leaf{});
  for (size_t i = 0; i < count; ++i) placeSlot(table, hashOf(i), static_cast<uint32_t>(i + 1));
}

// A value leaf's bytes, appended to the arena and numbered.
size_t BinaryPropertyListBuilder::newValueLeaf(uint8_t kind, uint64_t value) {
  const size_t start = arena_.size();
  switch (kind) {
    case kInteger: appendInteger(arena_, static_cast<int64_t>(value)); break;
    case kBigUnsigned:
      arena_.push_back('\x14');
      appendBigEndian(arena_, 0, 8);
      appendBigEndian(arena_, value, 8);
      break;
    case kBoolean: arena_.push_back(value != 0 ? '\x09' : '\x08'); break;
    case kReal: arena_.push_back('\x23'); appendBigEndian(arena_, value, 8); break;
    case kDate: arena_.push_back('\x33'); appendBigEndian(arena_, value, 8); break;
    case kUid: {
      const size_t n = bytesFor(value);
      arena_.push_back(static_cast<char>(0x80 | (n - 1)));
      appendBigEndian(arena_, value, n);
      break;
    }
    default: break;
  }
  objects_.push_back(Object{start, arena_.size() - start, 0, 0, nullptr});
  objectBytes_ += arena_.size() - start;
  return objects_.size() - 1;
}

size_t BinaryPropertyListBuilder::valueLeaf(uint8_t kind, uint64_t value) {
  if (2 * (valueCount_ + 1) > values_.size()) growValues();
  const size_t mask = values_.size() - 1;
  uint64_t h = value * 0x9E3779B97F4A7C15ull + kind;
  h ^= h >> 29;
  for (size_t at = static_cast<size_t>(h) & mask;; at = (at + 1) & mask) {
    ValueLeaf& leaf = values_[at];
    if (leaf.index == kNoLeaf) {
      leaf = ValueLeaf{value, kind, newValueLeaf(kind, value)};
      ++valueCount_;
      return leaf.index;
    }
    if (leaf.value == value && leaf.kind == kind) return leaf.index;
  }
}

void BinaryPropertyListBuilder::growValues() {
  std::vector<ValueLeaf> old(std::max<size_t>(64, 2 * values_.size()), ValueLeaf{});
  old.swap(values_);
  valueCount_ = 0;
  for (const ValueLeaf& leaf : old) {
    if (leaf.index == kNoLeaf) continue;
    const size_t mask = values_.size() - 1;
    uint64_t h = leaf.value * 0x9E3779B97F4A7C15ull + leaf.kind;
    h ^= h >> 29;
    size_t at = static_cast<size_t>(h) & mask;
    while (values_[at].index != kNoLeaf) at = (at + 1) & mask;
    values_[at] = leaf;
    ++valueCount_;
  }
}

uint32_t BinaryPropertyListBuilder::keepAscii(std::string_view ascii, size_t hash) {
  const size_t start = beginLeaf();
  if (ascii.size() < 15) {
    // Marker and bytes in one step: most keys are short.
    arena_.resize(start + 1 + ascii.size());
    arena_[start] = static_cast<char>(0x50 | ascii.size());
    std::memcpy(arena_.data() + start + 1, ascii.data(), ascii.size());
  } else {
    appendMarker(arena_, 0x50, ascii.size());
    arena_.append(ascii);
  }
  return keepLeaf(start, hash);
}

uint32_t BinaryPropertyListBuilder::keepUtf16(std::string_view utf8) {
  const size_t start = beginLeaf();
  const std::u16string units = String(std::string(utf8)).utf16();
  appendMarker(arena_, 0x60, units.size());
  for (char16_t unit : units) appendBigEndian(arena_, unit, 2);
  return keepLeaf(start);
}

uint32_t BinaryPropertyListBuilder::keepText(std::string_view utf8, size_t utf8Hash) {
  return isAscii(utf8) ? keepAscii(utf8, utf8Hash) : keepUtf16(utf8);
}

size_t BinaryPropertyListBuilder::text(std::string_view utf8) { return place(keepText(utf8, hashBytes(utf8))); }

size_t BinaryPropertyListBuilder::text(std::string_view utf8, size_t utf8Hash) { return place(keepText(utf8, utf8Hash)); }

size_t BinaryPropertyListBuilder::text(const String& value) {
  const std::string& utf8 = value.utf8();
  if (isAscii(utf8)) return place(keepAscii(utf8, hashBytes(utf8)));
  const size_t start = beginLeaf();
  const std::u16string units = value.utf16();
  appendMarker(arena_, 0x60, units.size());
  for (char16_t unit : units) appendBigEndian(arena_, unit, 2);
  return endLeaf(start);
}

size_t BinaryPropertyListBuilder::integer(int64_t value) { return valueLeaf(kInteger, static_cast<uint64_t>(value)); }

size_t BinaryPropertyListBuilder::number(const Number& value) {
  switch (value.kind()) {
    case Number::Kind::Bool: return boolean(value.boolValue());
    case Number::Kind::Signed: return integer(value.longLongValue());
    case Number::Kind::Unsigned:
      if (value.unsignedLongLongValue() > static_cast<uint64_t>(INT64_MAX)) {
        return valueLeaf(kBigUnsigned, value.unsignedLongLongValue());
      }
      return integer(static_cast<int64_t>(value.unsignedLongLongValue()));
    case Number::Kind::Double: return real(value.doubleValue());
  }
  return real(value.doubleValue());
}

size_t BinaryPropertyListBuilder::real(double value) { return valueLeaf(kReal, bitsOf(value)); }
size_t BinaryPropertyListBuilder::date(double sinceReferenceDate) { return valueLeaf(kDate, bitsOf(sinceReferenceDate)); }
uint32_t BinaryPropertyListBuilder::keepData(const uint8_t* bytes, size_t length) {
  const size_t start = beginLeaf();
  appendMarker(arena_, 0x40, length);
  arena_.append(reinterpret_cast<const char*>(bytes), length);
  return keepLeaf(start);
}

size_t BinaryPropertyListBuilder::data(const uint8_t* bytes, size_t length) { return place(keepData(bytes, length)); }

BinaryPropertyListBuilder::Layout BinaryPropertyListBuilder::layout() const {
  Layout layout;
  layout.refSize = bytesFor(objects_.size() - 1);
  // The objects' sizes, added up as they were made: the last object's offset sets the width of
  // the offset table, and the document is then written into a buffer of its final size.
  const size_t objectsEnd = 8 + objectBytes_ + objectRefs_ * layout.refSize;
  size_t lastOffset = objectsEnd;
  if (!objects_.empty()) {
    const Object& last = objects_[objects_.size() - 1];
    lastOffset -= last.bytesLength + last.refsLength * layout.refSize;
  }
  layout.objectsEnd = objectsEnd;
  layout.offsetSize = bytesFor(lastOffset);
  layout.size = objectsEnd + objects_.size() * layout.offsetSize + 32;
  return layout;
}

namespace {

// `bytes` big-endian bytes of `value`, their count known when compiled (0: given in `bytes`).
template <size_t Width>
inline void putWidth(char* out, uint64_t value, size_t bytes) {
  if constexpr (Width == 1) {
    out[0] = static_cast<char>(value & 0xFF);
  } else if constexpr (Width == 2) {
    out[0] = static_cast<char>((value >> 8) & 0xFF);
    out[1] = static_cast<char>(value & 0xFF);
  } else if constexpr (Width == 4) {
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * (3 - i))) & 0xFF);
  } else {
    putBigEndian(out, value, bytes);
  }
}

}  // namespace

// The objects and the offset table, with the widths of references and offsets known when
// compiled for the usual ones (a document under 64 KB of under 64 K objects).
template <size_t RefWidth, size_t OffsetWidth>
char* BinaryPropertyListBuilder::writeObjects(char* const begin, const Layout& layout) const {
  const size_t refSize = layout.refSize;
  const size_t offsetSize = layout.offsetSize;
  char* at = begin + 8;
  char* table = begin + layout.objectsEnd;
  const size_t* refs = refs_.data();
  for (const Object& object : objects_) {
    putWidth<OffsetWidth>(table, static_cast<uint64_t>(at - begin), offsetSize);
    table += offsetSize;
    copyBytes(at, object.encoded != nullptr ? object.encoded : arena_.data() + object.bytesAt, object.bytesLength);
    at += object.bytesLength;
    const size_t* ref = refs + object.refsAt;
    for (size_t i = 0; i < object.refsLength; ++i, at += refSize) putWidth<RefWidth>(at, ref[i], refSize);
  }
  return table;
}

void BinaryPropertyListBuilder::write(char* const begin, const Layout& layout) const {
  const size_t refSize = layout.refSize;
  const size_t offsetSize = layout.offsetSize;
  std::memcpy(begin, "bplist00", 8);
  char* table = nullptr;
  if (refSize == 1 && offsetSize == 1) {
    table = writeObjects<1, 1>(begin, layout);
  } else if (refSize == 1 && offsetSize == 2) {
    table = writeObjects<1, 2>(begin, layout);
  } else if (refSize == 2 && offsetSize == 2) {
    table = writeObjects<2, 2>(begin, layout);
  } else if (refSize == 2 && offsetSize == 4) {
    table = writeObjects<2, 4>(begin, layout);
  } else {
    table = writeObjects<0, 0>(begin, layout);
  }
  std::memset(table, 0, 6);  // unused
  table += 6;
  *table++ = static_cast<char>(offsetSize);
  *table++ = static_cast<char>(refSize);
  putBigEndian(table, objects_.size(), 8);
  putBigEndian(table + 8, 0, 8);  // the root is object 0
  putBigEndian(table + 16, layout.objectsEnd, 8);
}

std::string BinaryPropertyListBuilder::finish() const {
  const Layout sizes = layout();
  std::string out(sizes.size, '\0');
  write(out.data(), sizes);
  return out;
}

std::vector<uint8_t> BinaryPropertyListBuilder::finishBytes() const {
  const Layout sizes = layout();
  std::vector<uint8_t> out(sizes.size);
  write(reinterpret_cast<char*>(out.data()), sizes);
  return out;
}

std::optional<std::string> writeBinaryPropertyList(const Id& plist, size_t maxDepth, std::string& why) {
  try {
    BinaryPropertyListBuilder builder;
    GraphWriter(builder, maxDepth).add(plist, 0);
    return builder.finish();
  } catch (const Invalid& e) {
    why = e.why;
    return std::nullopt;
  }
}

}  // namespace platform::detail
