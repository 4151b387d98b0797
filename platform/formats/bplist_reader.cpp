// Binary property-list reader. Ours rather than libplist's because files in the shared
// container are outside input: libplist's reader truncates strings at a NUL byte and its key
// accessor aborts on one, and it cannot tell a 128-bit integer from a negative one. Writing and
// XML reading stay with libplist (property_list.cpp).
//
// Format "bplist00" (all multi-byte integers big-endian):
//   offset 0         8 bytes   magic "bplist00"
//   8 ..             objects, each opened by a marker byte: high nibble = type, low nibble =
//                    size or count; a low nibble of 0xF means the count follows as an int object
//   table offset     numObjects entries of offsetIntSize bytes: each object's byte offset
//   size - 32        trailer: 6 unused bytes, offsetIntSize (1), objectRefSize (1),
//                    numObjects (8), topObject (8), offsetTableOffset (8)
// Markers: 0x08 false, 0x09 true, 0x1n integer of 2^n bytes (1, 2, 4 unsigned; 8 signed; 16 =
// 128-bit whose high half must be 0 or all ones), 0x22 float, 0x23 double, 0x33 date (double,
// seconds since 2001), 0x4n data, 0x5n ASCII text, 0x6n UTF-16 text (count in code units),
// 0x8n UID of n+1 bytes, 0xAn array, 0xCn set (read as an array), 0xDn dictionary (n key
// references, then n value references).
//
// Validity checks, each failing the whole read:
//   1. the magic and a 32-byte trailer are present;
//   2. offsetIntSize and objectRefSize are 1 to 8;
//   3. 1 <= numObjects, topObject < numObjects, and the offset table lies between the header
//      and the trailer;
//   4. every object offset lies between the header and the offset table, and every object's
//      bytes end before the offset table;
//   5. no object contains itself (cycles) and nesting stays within the caller's depth (checked
//      again as values are built: mutable containers are built once per reference);
//   6. no more objects are built than the file has bytes: each built object stands for one
//      reference in the file, so only re-expanding shared sub-objects can exceed that;
//   7. dictionary keys are text; only the markers above occur.
// Reading never writes, so there is no recovery rule: a file that fails is treated by its
// owner as empty.
#include "platform/formats/bplist_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/objects/ascii_run.h"

namespace platform::detail {

// --- BinaryPropertyListView ------------------------------------------------------------------------

void BinaryPropertyListView::parseTrailer() {
  if (size_ < 8 + 32 || std::memcmp(b_, "bplist00", 8) != 0) fail("no binary header and trailer");  // 1
  size_t t = size_ - 32;
  offsetSize_ = b_[t + 6];
  refSize_ = b_[t + 7];
  if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) fail("bad integer sizes");  // 2
  count_ = be(t + 8, 8);
  top_ = be(t + 16, 8);
  uint64_t table = be(t + 24, 8);
  if (count_ < 1 || top_ >= count_ || table < 9 || table > t) fail("bad trailer");  // 3
  if (count_ > (t - table) / offsetSize_) fail("offset table runs into the trailer");  // 3
  objectsEnd_ = static_cast<size_t>(table);
}

uint64_t BinaryPropertyListView::countFollowing(size_t& at) const {
  need(at, 1);
  uint8_t m = b_[at++];
  if ((m >> 4) != 0x1 || (m & 0x0F) > 3) fail("bad count");
  size_t w = size_t{1} << (m & 0x0F);
  need(at, w);
  uint64_t n = be(at, w);
  at += w;
  return n;
}

BinaryPropertyListView::Item BinaryPropertyListView::parse(size_t at) const {
  const uint8_t m = b_[at++];
  switch (m >> 4) {
    case 0x0:
      if (m == 0x08 || m == 0x09) return Item{Type::Boolean, m, 0, at};
      fail("unsupported marker");  // 7
    case 0x1: {
      size_t w = size_t{1} << (m & 0x0F);
      if (w > 16) fail("bad integer size");
      need(at, w);
      if (w == 16) {
        uint64_t hi = be(at, 8);
        uint64_t lo = be(at + 8, 8);
        if (hi != 0 && !(hi == ~uint64_t{0} && lo > static_cast<uint64_t>(INT64_MAX))) fail("integer out of range");
      }
      return Item{Type::Integer, m, w, at};
    }
    case 0x2:
      if (m == 0x22) {
        need(at, 4);
        return Item{Type::Real, m, 4, at};
      }
      if (m == 0x23) {
        need(at, 8);
        return Item{Type::Real, m, 8, at};
      }
      fail("bad real size");
    case 0x3:
      if (m != 0x33) fail("bad date marker");
      need(at, 8);
      return Item{Type::Date, m, 8, at};
    case 0x4:
    case 0x5: {
      uint64_t n = countAfter(at, m);
      need(at, n);
      return Item{(m >> 4) == 0x4 ? Type::Data : Type::Text, m, n, at};
    }
    case 0x6: {
      uint64_t n = countAfter(at, m);
      if (n > (objectsEnd_ - at) / 2) fail("object runs past the offset table");
      return Item{Type::Utf16Text, m, n, at};
    }
    case 0x8: {
      size_t w = (m & 0x0F) + 1u;
      need(at, w);
      return Item{Type::Uid, m, w, at};
    }
    case 0xA:
    case 0xC: {
      uint64_t n = countAfter(at, m);
      if (n > (objectsEnd_ - at) / refSize_) fail("object runs past the offset table");
      return Item{Type::Array, m, n, at};
    }
    case 0xD: {
      uint64_t n = countAfter(at, m);
      if (n > (objectsEnd_ - at) / refSize_ / 2) fail("object runs past the offset table");
      return Item{Type::Dictionary, m, n, at};
    }
    default: fail("unsupported marker");  // 7
  }
}

// `parse` of one-byte text (most of a keyed archive's objects are its keys), its count read in
// line when it is short or follows as a one-byte integer.
BinaryPropertyListView::Item BinaryPropertyListView::parseText(size_t at) const {
  const uint8_t m = b_[at];
  size_t start = at + 1;
  uint64_t n = m & 0x0F;
  if (n == 0x0F) {
    if (start + 2 > objectsEnd_ || b_[start] != 0x10) return parse(at);
    n = b_[start + 1];
    start += 2;
  }
  need(start, n);
  return Item{Type::Text, m, n, start};
}

// Every object reachable from `ref`, each once; returns its type. State: 0 not seen, 1 being
// checked, else 2 + the type of an object checked (so a dictionary's keys, checked once, are not
// parsed again to see that they are text).
BinaryPropertyListView::Type BinaryPropertyListView::check(uint64_t ref, size_t depth, std::vector<uint8_t>& state) {
  if (depth > maxDepth_) fail("nesting deeper than the limit");  // 5
  if (ref >= count_) fail("object reference out of range");
  auto i = static_cast<size_t>(ref);
  if (state[i] >= 2) return static_cast<Type>(state[i] - 2);
  if (state[i] == 1) fail("object contains itself");  // 5
  state[i] = 1;
  const Item object = parse(offsetOf(ref));
  if ((object.type == Type::Array || object.type == Type::Dictionary) && object.count != 0) {
    if (depth + 1 > maxDepth_) fail("nesting deeper than the limit");  // 5: as the first member would
    // A member checked before is taken from `state` without a call: most are (shared keys and
    // values). `parse` made sure the references lie before the offset table.
    // A member that is not a collection is parsed here: it has no members of its own, so it
    // needs neither the depth nor the cycle check of a call.
    auto memberType = [&](uint64_t m) {
      const uint64_t at = memberUnchecked(object, m);
      if (at >= count_) return check(at, depth + 1, state);  // fails
      const auto j = static_cast<size_t>(at);
      if (state[j] >= 2) return static_cast<Type>(state[j] - 2);
      const size_t offset = offsetOf(at);
      const uint8_t kind = b_[offset] >> 4;
      if (state[j] != 0 || kind == 0xA || kind == 0xC || kind == 0xD) return check(at, depth + 1, state);
      const Item leaf = kind == 0x5 ? parseText(offset) : parse(offset);
      state[j] = static_cast<uint8_t>(2 + static_cast<uint8_t>(leaf.type));
      if (j < items_.size()) items_[j] = leaf;
      return leaf.type;
    };
    if (object.type == Type::Array) {
      for (uint64_t m = 0; m < object.count; ++m) memberType(m);
    } else {
      for (uint64_t m = 0; m < object.count; ++m) {
        const Type key = memberType(m);
        if (key != Type::Text && key != Type::Utf16Text) fail("dictionary key is not text");  // 7
        memberType(object.count + m);
      }
    }
  }
  state[i] = static_cast<uint8_t>(2 + static_cast<uint8_t>(object.type));
  if (i < items_.size()) items_[i] = object;
  return object.type;
}

bool BinaryPropertyListView::open(std::string_view bytes, size_t maxDepth, std::string& why) {
  b_ = reinterpret_cast<const uint8_t*>(bytes.data());
  size_ = bytes.size();
  maxDepth_ = maxDepth;
  try {
    parseTrailer();
    // Small documents only (a keyed archive of one record is a few hundred objects): the copy
    // costs 24 bytes an object, which must not let a large document multiply its memory.
    if (count_ <= kItemsKeptAtMost) {
      items_.assign(static_cast<size_t>(count_), Item{});
    }
    std::vector<uint8_t> state(static_cast<size_t>(count_), 0);
    check(top_, 0, state);
    return true;
  } catch (const Bad& bad) {
    why = bad.why;
    return false;
  }
}

std::string_view BinaryPropertyListView::encodedText(uint64_t ref, const Item& item) const {
  if (item.type != Type::Text || ref >= count_) return {};
  const size_t from = offsetOf(ref);
  if (from >= item.at) return {};
  return std::string_view(reinterpret_cast<const char*>(b_ + from), item.at + static_cast<size_t>(item.count) - from);
}

bool BinaryPropertyListView::membersWrittenAs(const Item& collection, std::string_view encoded, const uint32_t* lengths,
                                              size_t count) const {
  // The run of members found one after another so far: [runStart, runEnd) of the document, to be
  // compared with `encoded` from `runEncoded`.
  size_t runStart = 0;
  size_t runEnd = 0;
  size_t runEncoded = 0;
  size_t encodedAt = 0;
  auto runMatches = [&] {
    const size_t n = runEnd - runStart;
    return n <= encoded.size() - runEncoded && std::memcmp(b_ + runStart, encoded.data() + runEncoded, n) == 0;
  };
  for (size_t i = 0; i < count; ++i) {
    const uint64_t ref = memberUnchecked(collection, i);
    if (ref >= count_) return false;
    const uint64_t at = bigEndian(b_ + objectsEnd_ + static_cast<size_t>(ref) * offsetSize_, offsetSize_);
    if (i == 0 || at != runEnd) {
      if (i != 0 && !runMatches()) return false;
      if (at < 8 || at >= objectsEnd_) return false;
      runStart = static_cast<size_t>(at);
      runEnd = runStart;
      runEncoded = encodedAt;
    }
    if (lengths[i] > objectsEnd_ - runEnd) return false;  // would run past the objects
    runEnd += lengths[i];
    encodedAt += lengths[i];
  }
  return count == 0 || runMatches();
}

bool BinaryPropertyListView::asciiText(const Item& item, std::string_view& out) const {
  if (item.type != Type::Text) return false;
  const std::string_view text(reinterpret_cast<const char*>(b_ + item.at), static_cast<size_t>(item.count));
  if (asciiRunAt(text, 0) != text.size()) return false;
  out = text;
  return true;
}

std::string BinaryPropertyListView::text(const Item& item) const {
  const uint8_t* bytes = b_ + item.at;
  if (item.type == Type::Text) {
    if (std::all_of(bytes, bytes + item.count, [](uint8_t byte) { return byte < 0x80; })) {
      return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(item.count));
    }
    std::string s;
    s.reserve(static_cast<size_t>(item.count));
    for (uint64_t i = 0; i < item.count; ++i) appendUtf8(s, bytes[i]);  // bytes above 0x7F read as Latin-1
    return s;
  }
  std::u16string units;
  units.reserve(static_cast<size_t>(item.count));
  for (uint64_t i = 0; i < item.count; ++i) units.push_back(static_cast<char16_t>(be(item.at + 2 * i, 2)));
  return utf8FromUtf16(units);  // a lone surrogate reads as U+FFFD
}

BinaryPropertyListView::NumberParts BinaryPropertyListView::number(const Item& item) const {
  NumberParts parts;
  switch (item.type) {
    case Type::Boolean:
      parts.kind = Number::Kind::Bool;
      parts.s = item.marker == 0x09 ? 1 : 0;
      return parts;
    case Type::Integer:
      if (item.count == 16) {
        const uint64_t hi = be(item.at, 8);
        const uint64_t lo = be(item.at + 8, 8);
        if (hi == 0 && lo > static_cast<uint64_t>(INT64_MAX)) {
          parts.kind = Number::Kind::Unsigned;
          parts.u = lo;
        } else {
          parts.s = static_cast<int64_t>(lo);
        }
        return parts;
      }
      parts.s = static_cast<int64_t>(be(item.at, static_cast<size_t>(item.count)));  // 8 bytes are signed, fewer unsigned
      return parts;
    case Type::Real:
      parts.kind = Number::Kind::Double;
      if (item.count == 4) {
        auto bits = static_cast<uint32_t>(be(item.at, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        parts.d = f;
      } else {
        uint64_t bits = be(item.at, 8);
        std::memcpy(&parts.d, &bits, 8);
      }
      return parts;
    default: return parts;
  }
}

double BinaryPropertyListView::dateValue(const Item& item) const {
  uint64_t bits = be(item.at, 8);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

std::vector<uint8_t> BinaryPropertyListView::data(const Item& item) const {
  return std::vector<uint8_t>(b_ + item.at, b_ + item.at + item.count);
}

namespace {

// Platform values from a checked view.
class Reader {
 public:
  Reader(std::string_view bytes, unsigned options, size_t maxDepth)
      : bytes_(bytes), mutableContainers_(options != 0), mutableLeaves_(options == 2), maxDepth_(maxDepth) {}

  Id read(std::string& why) {
    if (!view_.open(bytes_, maxDepth_, why)) return nullptr;
    memo_.assign(static_cast<size_t>(view_.objectCount()), nullptr);
    try {
      return object(view_.top(), 0);
    } catch (const Bad& bad) {
      why = bad.why;
      return nullptr;
    }
  }

 private:
  using Type = BinaryPropertyListView::Type;
  struct Bad {
    std::string why;
  };

  Id object(uint64_t ref, size_t depth) {
    // Checked by `open` once per object; mutable containers are built again for each reference.
    if (depth > maxDepth_) throw Bad{"nesting deeper than the limit"};  // 5
    auto i = static_cast<size_t>(ref);
    if (memo_[i]) return memo_[i];
    if (++created_ > bytes_.size()) throw Bad{"too many objects"};  // 6
    Id result = build(view_.item(ref), depth);
    // Immutable results may be shared wherever the file shares them; mutable ones may not.
    if (!mutableContainers_) memo_[i] = result;
    return result;
  }

  Id text(std::string s) const {
    if (mutableLeaves_) return std::make_shared<MutableString>(std::move(s));
    return str(std::move(s));
  }

  Id build(const BinaryPropertyListView::Item& item, size_t depth) {
    switch (item.type) {
      case Type::Boolean: return boolean(item.marker == 0x09);
      case Type::Integer: {
        const auto parts = view_.number(item);
        if (parts.kind == Number::Kind::Unsigned) return Number::withUnsignedLongLong(parts.u);
        return Number::withLongLong(parts.s);
      }
      case Type::Real: {
        const auto parts = view_.number(item);
        if (item.count == 4) return Number::withFloat(static_cast<float>(parts.d));
        return Number::withDouble(parts.d);
      }
      case Type::Date: return date(view_.dateValue(item));
      case Type::Data:
        if (mutableLeaves_) return std::make_shared<MutableData>(view_.data(item));
        return dataOf(view_.data(item));
      case Type::Text:
      case Type::Utf16Text: return text(view_.text(item));
      case Type::Uid: {
        static const Id uidKey = str("CF$UID");  // immutable, so every reference shares it
        return Dictionary::make({{uidKey, Number::withLongLong(static_cast<int64_t>(view_.uid(item)))}});
      }
      case Type::Array: {
        std::vector<Id> items;
        items.reserve(static_cast<size_t>(item.count));
        for (uint64_t i = 0; i < item.count; ++i) items.push_back(object(view_.member(item, i), depth + 1));
        if (mutableContainers_) return std::make_shared<MutableArray>(std::move(items));
        return std::make_shared<Array>(std::move(items));
      }
      case Type::Dictionary: {
        Dictionary::Entries entries;
        entries.reserve(static_cast<size_t>(item.count));
        for (uint64_t i = 0; i < item.count; ++i) {
          Id key = object(view_.member(item, i), depth + 1);
          entries.emplace_back(std::move(key), object(view_.member(item, item.count + i), depth + 1));
        }
        if (mutableContainers_) return MutableDictionary::make(entries);
        return Dictionary::make(entries);
      }
    }
    return nullptr;
  }

  std::string_view bytes_;
  BinaryPropertyListView view_;
  bool mutableContainers_;
  bool mutableLeaves_;
  size_t maxDepth_;
  uint64_t created_ = 0;
  std::vector<Id> memo_;
};

}  // namespace

Id readBinaryPropertyList(std::string_view bytes, unsigned options, size_t maxDepth, std::string& why) {
  return Reader(bytes, options, maxDepth).read(why);
}

}  // namespace platform::detail
