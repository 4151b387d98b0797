// Arrays, dictionaries (the abstract family and its hash-table implementation) and sets, with
// the platform's nested description format.
#include <algorithm>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/objects/object.h"

namespace platform {

namespace {

std::string indent(unsigned level) { return std::string(level * 4, ' '); }

// Strings inside collections are quoted unless they consist only of these characters.
bool needsQuotes(const std::string& s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c >= 0x80;
    if (!plain) return true;
  }
  return false;
}

std::string nested(const Id& object, unsigned level) {
  if (auto s = cast<String>(object)) {
    const std::string& text = s->utf8();
    if (!needsQuotes(text)) return text;
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out.push_back(c);
      }
    }
    return out + "\"";
  }
  return object->descriptionWithIndent(level);
}

std::string describeList(const std::vector<Id>& items, unsigned level) {
  std::string out = "(\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += indent(level + 1) + nested(items[i], level + 1);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  return out + indent(level) + ")";
}

// The hash dictionaries' table also answers text keys without making a String for them (keyed
// archives and JSON readers look up hundreds of literal keys): a text hashes as a String of the
// same characters does and equals only such a String.
size_t textHash(std::string_view text) { return std::hash<std::string_view>{}(text); }
bool textEquals(const Id& key, std::string_view text) {
  if (!key) return false;
  const String* s = asText(*key);
  return s != nullptr && s->utf8() == text;
}

// The hash dictionaries' table: the entries in a vector (in the order they were added; a removal
// moves the last entry into the gap) and an open-addressing index over them (linear probing, a
// power-of-two size, at most half full, removal by shifting the rest of the run back), so that a
// dictionary of n entries makes three allocations rather than n + 1.
class HashMap {
 public:
  using Entry = std::pair<Id, Id>;

  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

  void reserve(size_t count) {
    entries_.reserve(count);
    hashes_.reserve(count);
    if (2 * count > slots_.size()) rehash(count);
  }

  [[nodiscard]] const Id* find(const Id& key) const {
    if (!key || entries_.empty()) return nullptr;
    const size_t at = slotOfKey(key, key->hash());
    return slots_[at] == kEmpty ? nullptr : &entries_[slots_[at] - 1].second;
  }
  [[nodiscard]] const Id* find(std::string_view text) const {
    if (entries_.empty()) return nullptr;
    const size_t at = slotOf(textHash(text), [&](const Id& stored) { return textEquals(stored, text); });
    return slots_[at] == kEmpty ? nullptr : &entries_[slots_[at] - 1].second;
  }

  // Replaces the value of an equal key (which stays), or adds the entry under a copy of `key`.
  void set(const Id& key, Id value) {
    if (2 * (entries_.size() + 1) > slots_.size()) rehash(entries_.size() + 1);
    const size_t hash = key->hash();
    const size_t at = slotOfKey(key, hash);
    if (slots_[at] != kEmpty) {
      entries_[slots_[at] - 1].second = std::move(value);
      return;
    }
    entries_.emplace_back(key->copy(), std::move(value));
    hashes_.push_back(hash);
    slots_[at] = static_cast<uint32_t>(entries_.size());
  }

  void erase(const Id& key) {
    if (!key || entries_.empty()) return;
    size_t at = slotOfKey(key, key->hash());
    if (slots_[at] == kEmpty) return;
    const size_t removed = slots_[at] - 1;
    // Shift the rest of the run back over the freed slot, so that no lookup stops short.
    const size_t mask = slots_.size() - 1;
    for (size_t next = (at + 1) & mask; slots_[next] != kEmpty; next = (next + 1) & mask) {
      const size_t home = hashes_[slots_[next] - 1] & mask;
      // The entry at `next` may move to `at` when its home is not in (at, next].
      if (((next - home) & mask) >= ((next - at) & mask)) {
        slots_[at] = slots_[next];
        at = next;
      }
    }
    slots_[at] = kEmpty;
    // The last entry fills the gap.
    const size_t last = entries_.size() - 1;
    if (removed != last) {
      entries_[removed] = std::move(entries_[last]);
      hashes_[removed] = hashes_[last];
      size_t slot = hashes_[removed] & mask;
      while (slots_[slot] != last + 1) slot = (slot + 1) & mask;
      slots_[slot] = static_cast<uint32_t>(removed + 1);
    }
    entries_.pop_back();
    hashes_.pop_back();
  }

  void clear() {
    entries_.clear();
    hashes_.clear();
    std::fill(slots_.begin(), slots_.end(), kEmpty);
  }

 private:
  static constexpr uint32_t kEmpty = 0;  // slots hold an entry's position + 1

  // The slot holding the entry that `same` accepts, or the empty slot where it would go.
  template <class Same>
  [[nodiscard]] size_t slotOf(size_t hash, const Same& same) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint32_t slot = slots_[at];
      if (slot == kEmpty) return at;
      if (hashes_[slot - 1] == hash && same(entries_[slot - 1].first)) return at;
    }
  }
  // The slot of the key equal to `key` (whose hash is `hash`), or where it would go.
  [[nodiscard]] size_t slotOfKey(const Id& key, size_t hash) const {
    return slotOf(hash, [&](const Id& stored) { return isEqual(stored, key); });
  }

  void rehash(size_t count) {
    size_t size = 8;
    while (size < 2 * count) size *= 2;
    // Entries grow with the slots (a table holds up to half as many entries as slots), so a
    // dictionary filled one entry at a time grows its three arrays together, not one at a time.
    if (entries_.capacity() < count) {
      entries_.reserve(size / 2);
      hashes_.reserve(size / 2);
    }
    slots_.assign(size, kEmpty);
    const size_t mask = size - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t at = hashes_[i] & mask;
      while (slots_[at] != kEmpty) at = (at + 1) & mask;
      slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<size_t> hashes_;  // of each entry's key
  std::vector<uint32_t> slots_;
};

Id objectIn(const HashMap& map, const Id& key) {
  const Id* found = map.find(key);
  return found ? *found : nullptr;
}

Id objectIn(const HashMap& map, std::string_view text) {
  const Id* found = map.find(text);
  return found ? *found : nullptr;
}

void enumerateMap(const HashMap& map, const Dictionary::Block& block) {
  bool stop = false;
  for (const auto& [k, v] : map.entries()) {
    block(k, v, stop);
    if (stop) break;
  }
}

// The default dictionaries: a hash table; enumeration order is the table's.
class HashDictionary final : public Dictionary {
 public:
  explicit HashDictionary(HashMap map) : map_(std::move(map)) {}
  size_t count() const override { return map_.size(); }
  Id objectForKey(const Id& key) const override { return objectIn(map_, key); }
  Id objectForText(std::string_view text) const { return objectIn(map_, text); }
  void enumerateKeysAndObjects(const Block& block) const override { enumerateMap(map_, block); }

 private:
  const HashMap map_;
};

}  // namespace

bool isPlainImmutableDictionary(const Object& object) { return typeid(object) == typeid(HashDictionary); }

namespace {

class HashMutableDictionary final : public MutableDictionary {
 public:
  size_t count() const override { return map_.size(); }
  Id objectForKey(const Id& key) const override { return objectIn(map_, key); }
  Id objectForText(std::string_view text) const { return objectIn(map_, text); }
  void enumerateKeysAndObjects(const Block& block) const override { enumerateMap(map_, block); }
  void setObject(Id value, const Id& key) override {
    requireObject(key, "setObject:forKey: key");
    requireObject(value, "setObject:forKey: value");
    map_.set(key, std::move(value));
  }
  void removeObjectForKey(const Id& key) override {
    if (key) map_.erase(key);
  }
  void removeAllObjects() override { map_.clear(); }
  void reserve(size_t count) override { map_.reserve(count); }
  Id copy() const override { return std::make_shared<HashDictionary>(map_); }
  using MutableDictionary::removeObjectForKey;
  using MutableDictionary::setObject;

 private:
  HashMap map_;
};

HashMap toMap(const Dictionary::Entries& entries) {
  HashMap map;
  map.reserve(entries.size());
  for (const auto& [k, v] : entries) {
    requireObject(k, "dictionary key");
    requireObject(v, "dictionary value");
    map.set(k, v);
  }
  return map;
}

}  // namespace

// --- Array --------------------------------------------------------------------------------------

Array::Array(std::vector<Id> objects) : objects_(std::move(objects)) {
  for (const Id& o : objects_) requireObject(o, "array element");
}

const Id& Array::objectAtIndex(size_t index) const {
  requireIndex(index, objects_.size(), "objectAtIndex:");
  return objects_[index];
}

bool Array::containsObject(const Id& object) const { return indexOfObject(object) != kNotFound; }

size_t Array::indexOfObject(const Id& object) const {
  for (size_t i = 0; i < objects_.size(); ++i)
    if (platform::isEqual(objects_[i], object)) return i;
  return kNotFound;
}

bool Array::isEqual(const Object& other) const {
  const auto* a = dynamic_cast<const Array*>(&other);
  if (a == nullptr || a->objects_.size() != objects_.size()) return false;
  for (size_t i = 0; i < objects_.size(); ++i)
    if (!objects_[i]->isEqual(*a->objects_[i])) return false;
  return true;
}

std::string Array::descriptionWithIndent(unsigned level) const { return describeList(objects_, level); }

Id Array::mutableCopy() const { return std::make_shared<MutableArray>(objects_); }

void MutableArray::addObject(Id object) {
  requireObject(object, "addObject:");
  objects_.push_back(std::move(object));
}

void MutableArray::insertObject(Id object, size_t index) {
  requireObject(object, "insertObject:atIndex:");
  requireIndex(index, objects_.size() + 1, "insertObject:atIndex:");
  objects_.insert(objects_.begin() + static_cast<ptrdiff_t>(index), std::move(object));
}

void MutableArray::removeObjectAtIndex(size_t index) {
  requireIndex(index, objects_.size(), "removeObjectAtIndex:");
  objects_.erase(objects_.begin() + static_cast<ptrdiff_t>(index));
}

void MutableArray::removeLastObject() {
  if (!objects_.empty()) objects_.pop_back();
}

void MutableArray::removeObject(const Id& object) {
  std::erase_if(objects_, [&](const Id& o) { return platform::isEqual(o, object); });
}

void MutableArray::replaceObjectAtIndex(size_t index, Id object) {
  requireObject(object, "replaceObjectAtIndex:withObject:");
  requireIndex(index, objects_.size(), "replaceObjectAtIndex:withObject:");
  objects_[index] = std::move(object);
}

void MutableArray::addObjectsFromArray(const Array& other) {
  objects_.insert(objects_.end(), other.objects().begin(), other.objects().end());
}

Id MutableArray::copy() const { return std::make_shared<Array>(objects_); }

// --- Dictionary ---------------------------------------------------------------------------------

Ref<Dictionary> Dictionary::make(const Entries& entries) {
  return std::make_shared<HashDictionary>(toMap(entries));
}

Id Dictionary::objectForKey(std::string_view key) const {
  if (typeid(*this) == typeid(HashDictionary)) return static_cast<const HashDictionary*>(this)->objectForText(key);
  if (typeid(*this) == typeid(HashMutableDictionary)) {
    return dynamic_cast<const HashMutableDictionary*>(this)->objectForText(key);
  }
  return objectForKey(str(std::string(key)));
}

Dictionary::Entries Dictionary::entries() const {
  Entries out;
  out.reserve(count());
  enumerateKeysAndObjects([&](const Id& k, const Id& v, bool&) { out.emplace_back(k, v); });
  return out;
}

Ref<Array> Dictionary::allKeys() const {
  std::vector<Id> keys;
  keys.reserve(count());
  enumerateKeysAndObjects([&](const Id& k, const Id&, bool&) { keys.push_back(k); });
  return std::make_shared<Array>(std::move(keys));
}

Ref<Array> Dictionary::allValues() const {
  std::vector<Id> values;
  values.reserve(count());
  enumerateKeysAndObjects([&](const Id&, const Id& v, bool&) { values.push_back(v); });
  return std::make_shared<Array>(std::move(values));
}

bool Dictionary::isEqual(const Object& other) const {
  const auto* d = dynamic_cast<const Dictionary*>(&other);
  if (d == nullptr) return false;
  if (d == this) return true;
  if (d->count() != count()) return false;
  bool equal = true;
  enumerateKeysAndObjects([&](const Id& k, const Id& v, bool& stop) {
    Id theirs = d->objectForKey(k);
    if (!theirs || !v->isEqual(*theirs)) {
      equal = false;
      stop = true;
    }
  });
  return equal;
}

std::string Dictionary::descriptionWithIndent(unsigned level) const {
  Entries items = entries();
  bool allStrings = std::all_of(items.begin(), items.end(),
                                [](const auto& e) { return isKind<String>(e.first); });
  if (allStrings) {
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return static_cast<const String&>(*a.first).compare(static_cast<const String&>(*b.first)) < 0;
    });
  }
  std::string out = "{\n";
  for (const auto& [k, v] : items)
    out += indent(level + 1) + nested(k, level + 1) + " = " + nested(v, level + 1) + ";\n";
  return out + indent(level) + "}";
}

Id Dictionary::mutableCopy() const { return MutableDictionary::make(entries()); }

Ref<MutableDictionary> MutableDictionary::make(const Entries& entries) {
  auto d = std::make_shared<HashMutableDictionary>();
  for (const auto& [k, v] : entries) d->setObject(v, k);
  return d;
}

void MutableDictionary::setObject(Id value, std::string_view key) {
  setObject(std::move(value), str(std::string(key)));
}

void MutableDictionary::removeObjectForKey(std::string_view key) {
  removeObjectForKey(str(std::string(key)));
}

void MutableDictionary::setOrRemove(Id value, const Id& key) {
  if (value) {
    setObject(std::move(value), key);
  } else {
    removeObjectForKey(key);
  }
}

void MutableDictionary::addEntriesFromDictionary(const Dictionary& other) {
  // Read the other side fully first: it may be this dictionary.
  for (const auto& [k, v] : other.entries()) setObject(v, k);
}

void MutableDictionary::setDictionary(const Dictionary& other) {
  Entries items = other.entries();
  removeAllObjects();
  for (const auto& [k, v] : items) setObject(v, k);
}

// --- Set ----------------------------------------------------------------------------------------

Set::Set(const std::vector<Id>& objects) {
  for (const Id& o : objects) {
    requireObject(o, "set element");
    objects_.insert(o);
  }
}

Id Set::member(const Id& object) const {
  auto it = objects_.find(object);
  return it == objects_.end() ? nullptr : *it;
}

bool Set::isEqual(const Object& other) const {
  const auto* s = dynamic_cast<const Set*>(&other);
  if (s == nullptr || s->count() != count()) return false;
  for (const Id& o : objects_)
    if (!s->containsObject(o)) return false;
  return true;
}

std::string Set::descriptionWithIndent(unsigned level) const {
  std::string out = "{(\n";
  size_t i = 0;
  for (const Id& o : objects_) {
    out += indent(level + 1) + nested(o, level + 1);
    out += ++i < objects_.size() ? ",\n" : "\n";
  }
  return out + indent(level) + ")}";
}

Id Set::mutableCopy() const {
  auto s = std::make_shared<MutableSet>();
  s->unionSet(*this);
  return s;
}

void MutableSet::addObject(Id object) {
  requireObject(object, "addObject:");
  objects_.insert(std::move(object));
}

void MutableSet::unionSet(const Set& other) { objects_.insert(other.begin(), other.end()); }

Id MutableSet::copy() const { return std::make_shared<Set>(allObjects()); }

}  // namespace platform
