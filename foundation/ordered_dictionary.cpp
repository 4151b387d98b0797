// The ordered dictionaries: storage, index access, mutation, sorting, copying and the
// property-list file form. Keyed coding is in ordered_dictionary_coding.cpp.
#include "foundation/ordered_dictionary.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"
#include "platform/url/url.h"

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::Exception;
using platform::Id;
using platform::MutableDictionary;
using platform::PropertyListSerialization;
using platform::Ref;

namespace {

// Dictionary order is kept in keys_, a vector, while kvps_, a hash map, holds the values. Both
// must contain the same keys, so index access goes from position to key to value and structural
// mutators update the two together. Factories pass their input through assign, which checks it and
// settles repeated keys; files are first turned into object and key lists. When comparator_ is
// set, keys_ stays sorted by it, and position searches and insertions use binary search. Sorted
// dictionaries are made by sorting a mutable copy and then taking an immutable copy of that.
constexpr const char* kFileKeysKey = "keys";
constexpr const char* kFileValuesKey = "values";
// Foundation's codes for an unsupported URL scheme when reading and writing.
constexpr long long kFileReadUnsupportedSchemeError = 262;
constexpr long long kFileWriteUnsupportedSchemeError = 518;

using platform::requireIndex;
using platform::requireObject;

// Callers may pass a null error pointer when they don't want the details, so failure paths report
// through here instead of writing to the pointer directly.
void setError(Ref<Error>* error, Ref<Error> value) {
  if (error) *error = std::move(value);
}

Ref<Error> corruptFileError(const std::string& path, const std::string& why) {
  return Error::withDescription(PropertyListSerialization::kErrorDomain, PropertyListSerialization::kReadCorruptError,
                                "The ordered dictionary file “" + path + "” is not valid: " + why + ".");
}

// The file's entries as parallel lists, or null with `error` set.
std::optional<std::pair<std::vector<Id>, std::vector<Id>>> readFileEntries(const std::string& url,
                                                                            Ref<Error>* error) {
  // Both a plain path and a file URL are accepted; a string that yields no path fails here, before
  // the file system is touched.
  std::optional<std::string> path = platform::filePathOfPathOrURL(url);
  if (!path) {
    setError(error, Error::withDescription(PropertyListSerialization::kErrorDomain, kFileReadUnsupportedSchemeError,
                                           "The URL “" + url + "” is not a file URL."));
    return std::nullopt;
  }
  Ref<Error> readError;
  // A property list the caller names; the cap only keeps a runaway file out of memory.
  constexpr uint64_t kMaxFileBytes = 256 << 20;
  // The cap of 256 << 20 is 268,435,456 bytes. A failed read hands the reader's own error on to
  // the caller.
  std::optional<std::string> bytes =
      platform::fs::readFile(*path, {.maxBytes = kMaxFileBytes, .regularOnly = false, .nonBlocking = false}, &readError);
  if (!bytes) {
    setError(error, readError);
    return std::nullopt;
  }
  auto root = platform::cast<Dictionary>(
      PropertyListSerialization::propertyListWithData(*bytes, PropertyListSerialization::kImmutable, nullptr,
                                                      &readError));
  if (!root) {
    // Two failures meet here. If parsing failed, readError says why; if it succeeded but the root
    // is, say, an array, readError is empty and a corrupt-file error is built instead.
    setError(error, readError ? readError : corruptFileError(*path, "its root is not a dictionary"));
    return std::nullopt;
  }

  Id keysEntry = root->objectForKey(kFileKeysKey);
  Id valuesEntry = root->objectForKey(kFileValuesKey);
  // The ordered form is recognised only when these two entries are the whole dictionary. A file
  // with "keys", "values" and a third entry is read as a plain dictionary with three entries.
  if (root->count() == 2 && keysEntry && valuesEntry) {
    // Checked here rather than left to the constructor: a bad file is outside input, not a
    // programming error, and must not bring the process down.
    auto keys = platform::cast<Array>(keysEntry);
    auto values = platform::cast<Array>(valuesEntry);
    if (!keys || !values) {
      setError(error, corruptFileError(*path, "\"keys\" and \"values\" must both be arrays"));
      return std::nullopt;
    }
    if (keys->count() != values->count()) {
      setError(error, corruptFileError(*path, "\"keys\" has " + std::to_string(keys->count()) + " entries but \"values\" has " +
                                                  std::to_string(values->count())));
      return std::nullopt;
    }
    // Objects go first and keys second, the argument order of dictionaryWithObjects, to which both
    // callers pass the pair. Both lists have the same element type, so swapping them would still
    // compile.
    return std::make_pair(values->objects(), keys->objects());
  }
  // A plain property-list dictionary: its own entries, in the reader's order.
  std::pair<std::vector<Id>, std::vector<Id>> lists;
  // The same objects-then-keys order is kept here: value into first, key into second.
  root->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
    lists.first.push_back(value);
    lists.second.push_back(key);
  });
  return lists;
}

}  // namespace

// The type of a picks the branch, and b must then be of the same kind. A mismatch, such as a
// string with a number, leaves the chain and reaches the throw, as does an unsupported type.
// Sorting with this function therefore needs keys of one kind.
int KORUCompare(const Id& a, const Id& b) {
  if (auto s = platform::cast<platform::String>(a)) {
    if (auto t = platform::cast<platform::String>(b)) return s->compare(*t);
  } else if (auto n = platform::cast<platform::Number>(a)) {
    if (auto m = platform::cast<platform::Number>(b)) return n->compare(*m);
  } else if (auto d = platform::cast<platform::Date>(a)) {
    if (auto e = platform::cast<platform::Date>(b)) {
      double x = d->timeIntervalSinceReferenceDate();
      double y = e->timeIntervalSinceReferenceDate();
      // Compared rather than subtracted: times 10.0 and 10.4 give -1, while their difference
      // converted to int would be 0 and make the dates look equal.
      return x < y ? -1 : (x > y ? 1 : 0);
    }
  }
  throw Exception(platform::kInvalidArgumentException,
                  "compare: cannot compare " + (a ? a->className() : std::string("nil")) + " with " +
                      (b ? b->className() : std::string("nil")));
}

// --- KORUOrderedDictionary ------------------------------------------------------------------------

Ref<KORUOrderedDictionary> KORUOrderedDictionary::initEmpty() {
  // A function-local static: its first creation is safe against concurrent first use.
  static const Ref<KORUOrderedDictionary> empty = std::make_shared<KORUOrderedDictionary>();
  return empty;
}

// All checks run first and the result is built in locals, so an exception leaves the current
// contents as they were. Keys [a, b, a] with objects [1, 2, 3] give a=3, b=2 in that order.
// comparator_ is neither used nor changed, so a caller that wants sorted keys must sort
// afterwards.
void KORUOrderedDictionary::assign(const std::vector<Id>& objects, const std::vector<Id>& keys) {
  if (objects.size() != keys.size())
    throw Exception(platform::kInvalidArgumentException,
                    "dictionaryWithObjects:forKeys: count of objects (" + std::to_string(objects.size()) +
                        ") differs from count of keys (" + std::to_string(keys.size()) + ")");
  for (size_t i = 0; i < keys.size(); ++i) {
    requireObject(keys[i], "dictionaryWithObjects:forKeys: key");
    requireObject(objects[i], "dictionaryWithObjects:forKeys: object");
  }
  std::vector<Id> orderedKeys;
  Storage storage;
  orderedKeys.reserve(keys.size());
  storage.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = storage.find(keys[i]);
    if (it != storage.end()) {
      it->second = objects[i];  // a repeated key keeps its first position and its last value
      continue;
    }
    // One copied key object is shared by the list and the map. The lookup above uses the caller's
    // key, so a repeated key is never copied.
    Id key = keys[i]->copy();
    orderedKeys.push_back(key);
    storage.emplace(std::move(key), objects[i]);
  }
  keys_ = std::move(orderedKeys);
  kvps_ = std::move(storage);
}

// Splits the pairs into the two lists assign expects, so entries from another dictionary get the
// same null checks and repeated-key rule as direct input.
void KORUOrderedDictionary::assignEntries(const Entries& entries) {
  std::vector<Id> objects;
  std::vector<Id> keys;
  objects.reserve(entries.size());
  keys.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    keys.push_back(key);
    objects.push_back(value);
  }
  assign(objects, keys);
}

Ref<KORUOrderedDictionary> KORUOrderedDictionary::dictionaryWithObjects(const std::vector<Id>& objects,
                                                                        const std::vector<Id>& keys) {
  // Only when both lists are empty is the shared instance returned. If just one is empty, the call
  // goes on to assign, which throws for the differing counts.
  if (objects.empty() && keys.empty()) return initEmpty();
  auto out = std::make_shared<KORUOrderedDictionary>();
  out->assign(objects, keys);
  return out;
}

// Takes the entries in the order other.entries() gives them. No comparator is carried over, even
// when other sorts itself.
Ref<KORUOrderedDictionary> KORUOrderedDictionary::dictionaryWithDictionary(const Dictionary& other) {
  if (other.empty()) return initEmpty();
  auto out = std::make_shared<KORUOrderedDictionary>();
  out->assignEntries(other.entries());
  return out;
}

// Appends the second dictionary's entries to the first's and lets assign resolve repeats. First
// {x=1, y=2} with second {y=5, z=6} becomes x=1, y=5, z=6: y keeps its place but takes the later
// value. A null operand counts as empty.
Ref<KORUOrderedDictionary> KORUOrderedDictionary::dictionaryByMergingDictionary(const Ref<Dictionary>& first,
                                                                                const Ref<Dictionary>& second) {
  Entries entries;
  if (first) entries = first->entries();
  if (second) {
    Entries more = second->entries();
    entries.insert(entries.end(), more.begin(), more.end());
  }
  if (entries.empty()) return initEmpty();
  auto out = std::make_shared<KORUOrderedDictionary>();
  out->assignEntries(entries);
  return out;
}

Ref<KORUOrderedDictionary> KORUOrderedDictionary::initWithContentsOfURL(const std::string& url, Ref<Error>* error) {
  // Clears an error left from an earlier call, so after a successful read *error is null.
  setError(error, nullptr);
  auto lists = readFileEntries(url, error);
  if (!lists) return nullptr;
  return dictionaryWithObjects(lists->first, lists->second);
}

// No error is passed on, so a null result is the only sign of failure.
Ref<KORUOrderedDictionary> KORUOrderedDictionary::initWithContentsOfFile(const std::string& path) {
  return initWithContentsOfURL(path);
}

Id KORUOrderedDictionary::objectForKey(const Id& key) const {
  if (!key) return nullptr;
  auto it = kvps_.find(key);
  return it == kvps_.end() ? nullptr : it->second;
}

void KORUOrderedDictionary::enumerateKeysAndObjects(const Block& block) const {
  enumerateKeysAndObjectsWithOptions(0, block);
}

// The reverse option changes only how a step maps to an index: with three keys, steps 0, 1, 2
// visit indexes 2, 1, 0. Setting stop in the block ends the walk before the next step.
void KORUOrderedDictionary::enumerateKeysAndObjectsWithOptions(unsigned options, const Block& block) const {
  // Walks by index and re-reads the count each step: a block that (wrongly) mutates the
  // dictionary then sees a changed order but never touches freed storage.
  bool stop = false;
  const bool reverse = (options & kKORUEnumerationReverse) != 0;
  for (size_t step = 0; step < keys_.size() && !stop; ++step) {
    size_t index = reverse ? keys_.size() - 1 - step : step;
    // Key and value are held by local strong references, so they outlive a block that removes
    // their entry.
    Id key = keys_[index];
    Id value = objectForKey(key);
    if (value) block(key, value, stop);
  }
}

const Id& KORUOrderedDictionary::keyAtIndex(size_t index) const {
  requireIndex(index, keys_.size(), "keyAtIndex:");
  return keys_[index];
}

// keyAtIndex does the range check, so a bad index is rejected there and does not come back as
// null.
Id KORUOrderedDictionary::objectAtIndex(size_t index) const { return objectForKey(keyAtIndex(index)); }

// With a comparator this is a binary search, and a comparison result of 0 decides the match. In
// sorted keys [a, c, e], c gives index 1; d stops at e, which does not compare equal, so the
// result is kNotFound. Without a comparator, it scans using isEqual.
size_t KORUOrderedDictionary::indexOfKey(const Id& key) const {
  if (!key) return Array::kNotFound;
  if (comparator_) {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key,
                               [&](const Id& element, const Id& wanted) { return comparator_(element, wanted) < 0; });
    if (it != keys_.end() && comparator_(*it, key) == 0) return static_cast<size_t>(it - keys_.begin());
    return Array::kNotFound;
  }
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i]->isEqual(*key)) return i;
  return Array::kNotFound;
}

// Contents are compared first by the base class, and order counts only when both sides are
// ordered. Thus {a=1, b=2} and {b=2, a=1} differ as ordered dictionaries, though either can equal
// a plain dictionary with the same entries.
bool KORUOrderedDictionary::isEqual(const platform::Object& other) const {
  if (!Dictionary::isEqual(other)) return false;
  const auto* ordered = dynamic_cast<const KORUOrderedDictionary*>(&other);
  if (ordered == nullptr) return true;  // against a plain dictionary only the contents count
  if (keys_.empty()) return ordered->keys_.empty();
  for (size_t i = 0; i < keys_.size(); ++i)
    if (!keys_[i]->isEqual(*ordered->keys_[i])) return false;
  return true;
}

std::string KORUOrderedDictionary::descriptionWithIndent(unsigned level) const {
  // Four spaces a level: level 2 indents the braces by 8 and the entries by 10. Values are
  // described one level deeper.
  const std::string prefix(level * 4, ' ');
  std::string out = prefix + "{\n";
  for (const Id& key : keys_) {
    Id value = objectForKey(key);
    out += prefix + "  " + key->description() + " = " + value->descriptionWithIndent(level + 1) + ";\n";
  }
  return out + prefix + "}";
}

// This class offers no mutators, so a copy can be the same object. The mutable subclass overrides
// this to take a real snapshot.
Id KORUOrderedDictionary::copy() const { return self(); }

// Installs the parts unchecked. The caller must supply a key list and map with the same keys,
// already sorted by the comparator if there is one.
Ref<KORUOrderedDictionary> KORUOrderedDictionary::withStorage(std::vector<Id> keys, Storage kvps,
                                                              KORUComparator comparator) {
  auto out = std::make_shared<KORUOrderedDictionary>();
  out->keys_ = std::move(keys);
  out->kvps_ = std::move(kvps);
  out->comparator_ = std::move(comparator);
  return out;
}

// Finds the exact key even when the comparator ties different keys. If keys are compared by
// length, "bb" and "cc" share one equal range, and isEqual picks between them.
size_t KORUOrderedDictionary::positionOfKey(const Id& key) const {
  if (comparator_) {
    // Sorted: only keys the comparator finds equal can be the one; among them, the isEqual one.
    auto [first, last] = std::equal_range(keys_.begin(), keys_.end(), key, [&](const Id& a, const Id& b) {
      return comparator_(a, b) < 0;
    });
    for (auto it = first; it != last; ++it)
      if ((*it)->isEqual(*key)) return static_cast<size_t>(it - keys_.begin());
  }
  // Also reached in the sorted case when the range held no match, so a key the binary search
  // misses can still be found by a full scan.
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i]->isEqual(*key)) return i;
  return Array::kNotFound;
}

// Duplicates the list and the map but shares the key and value objects. The comparator comes
// along, so a copy of an auto-sorting dictionary goes on sorting its insertions.
Id KORUOrderedDictionary::mutableCopy() const {
  auto out = std::make_shared<KORUMutableOrderedDictionary>();
  out->keys_ = keys_;
  out->kvps_ = kvps_;
  out->comparator_ = comparator_;
  return out;
}

// Returns false on failure. error is written only then and is not cleared on success, so callers
// should go by the result.
bool KORUOrderedDictionary::writeToURL(const std::string& url, Ref<Error>* error) const {
  std::optional<std::string> path = platform::filePathOfPathOrURL(url);
  if (!path) {
    setError(error, Error::withDescription(PropertyListSerialization::kErrorDomain, kFileWriteUnsupportedSchemeError,
                                           "The URL “" + url + "” is not a file URL."));
    return false;
  }
  std::vector<Id> values;
  values.reserve(keys_.size());
  for (const Id& key : keys_) values.push_back(objectForKey(key));
  // Two parallel arrays record the order explicitly: {b=1, a=2} is stored as keys [b, a] and
  // values [1, 2]. readFileEntries recognises this exact two-entry shape, so the two functions
  // must change together.
  auto root = Dictionary::make({{platform::str(kFileKeysKey), std::make_shared<Array>(keys_)},
                                {platform::str(kFileValuesKey), std::make_shared<Array>(std::move(values))}});
  Ref<Error> writeError;
  auto bytes = PropertyListSerialization::dataWithPropertyList(root, PropertyListSerialization::Format::XML, &writeError);
  // Values that can't be expressed as a property list end the call here, before the target file is
  // touched.
  if (!bytes) {
    setError(error, writeError);
    return false;
  }
  const auto& raw = bytes->bytes();
  (void)platform::fs::removeAbandonedTemporaryFiles(*path);  // of writers killed midway
  if (!platform::fs::writeFile(*path, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), true,
                               &writeError)) {
    setError(error, writeError);
    return false;
  }
  return true;
}

// --- KORUMutableOrderedDictionary -------------------------------------------------------------------

Ref<KORUMutableOrderedDictionary> KORUMutableOrderedDictionary::dictionaryWithCapacity(size_t capacity) {
  auto out = std::make_shared<KORUMutableOrderedDictionary>();
  out->keys_.reserve(capacity);
  out->kvps_.reserve(capacity);
  return out;
}

// Unlike the immutable factory, this makes a new object even for empty input, because a shared
// empty instance would show one caller's insertions to another.
Ref<KORUMutableOrderedDictionary> KORUMutableOrderedDictionary::dictionaryWithObjects(const std::vector<Id>& objects,
                                                                                      const std::vector<Id>& keys) {
  auto out = std::make_shared<KORUMutableOrderedDictionary>();
  out->assign(objects, keys);
  return out;
}

Ref<KORUMutableOrderedDictionary> KORUMutableOrderedDictionary::dictionaryWithDictionary(const Dictionary& other) {
  auto out = std::make_shared<KORUMutableOrderedDictionary>();
  out->assignEntries(other.entries());
  return out;
}

// Uses the same concatenation and repeated-key rule as the immutable version, but always returns a
// fresh object the caller can change.
Ref<KORUMutableOrderedDictionary> KORUMutableOrderedDictionary::dictionaryByMergingDictionary(
    const Ref<Dictionary>& first, const Ref<Dictionary>& second) {
  Entries entries;
  if (first) entries = first->entries();
  if (second) {
    Entries more = second->entries();
    entries.insert(entries.end(), more.begin(), more.end());
  }
  auto out = std::make_shared<KORUMutableOrderedDictionary>();
  out->assignEntries(entries);
  return out;
}

Ref<KORUMutableOrderedDictionary> KORUMutableOrderedDictionary::initWithContentsOfURL(const std::string& url,
                                                                                      Ref<Error>* error) {
  setError(error, nullptr);
  auto lists = readFileEntries(url, error);
  if (!lists) return nullptr;
  return dictionaryWithObjects(lists->first, lists->second);
}

Ref<KORUMutableOrderedDictionary> KORUMutableOrderedDictionary::initWithContentsOfFile(const std::string& path) {
  return initWithContentsOfURL(path);
}

// Without a comparator, new keys go to the end. With keys compared by length, inserting "dd" into
// ["a", "bb", "cc"] gives 3, after its equals, while "e" gives 1. The search needs keys_ to be
// sorted already.
size_t KORUMutableOrderedDictionary::insertionIndex(const Id& key) const {
  if (!comparator_) return keys_.size();
  // After every key that compares equal, so equal keys keep their insertion order.
  auto it = std::upper_bound(keys_.begin(), keys_.end(), key,
                             [&](const Id& wanted, const Id& element) { return comparator_(wanted, element) < 0; });
  return static_cast<size_t>(it - keys_.begin());
}

// The map decides whether this is a replacement or an insertion. A replacement leaves keys_ alone
// and keeps the stored key object; an insertion must add the key to both structures.
void KORUMutableOrderedDictionary::setObject(Id value, const Id& key) {
  requireObject(key, "setObject:forKey: key");
  requireObject(value, "setObject:forKey: object");
  auto it = kvps_.find(key);
  if (it != kvps_.end()) {
    it->second = std::move(value);  // a present key keeps its position, even when auto-sorting
    return;
  }
  Id stored = key->copy();
  size_t index = insertionIndex(stored);  // may throw (comparator): nothing changed yet
  keys_.insert(keys_.begin() + static_cast<ptrdiff_t>(index), stored);
  kvps_.emplace(std::move(stored), std::move(value));
}

void KORUMutableOrderedDictionary::setObject(Id value, const Id& key, size_t index) {
  // In an auto-sorting dictionary the comparator decides positions, so the index is ignored and
  // not even range-checked.
  if (comparator_) {
    setObject(std::move(value), key);
    return;
  }
  requireObject(key, "setObject:forKey:atIndex: key");
  requireObject(value, "setObject:forKey:atIndex: object");
  auto it = kvps_.find(key);
  if (it == kvps_.end()) {
    // The limit is one above the count because inserting at the end is allowed: with three
    // entries, index 3 appends and 4 is rejected.
    requireIndex(index, keys_.size() + 1, "setObject:forKey:atIndex:");
    Id stored = key->copy();
    keys_.insert(keys_.begin() + static_cast<ptrdiff_t>(index), stored);
    kvps_.emplace(std::move(stored), std::move(value));
    return;
  }
  // A present key moves: the index counts positions after its removal, so it may be at most
  // count - 1. Checked before anything moves so a bad index cannot lose the key.
  requireIndex(index, keys_.size(), "setObject:forKey:atIndex:");
  // Moving a to index 2 in [a, b, c, d] first erases it, leaving [b, c, d], then inserts it to
  // give [b, c, a, d]. Only keys_ shifts, so the map iterator is still valid for the assignment at
  // the end.
  size_t current = positionOfKey(key);
  if (current != index) {
    Id stored = keys_[current];
    keys_.erase(keys_.begin() + static_cast<ptrdiff_t>(current));
    keys_.insert(keys_.begin() + static_cast<ptrdiff_t>(index), std::move(stored));
  }
  it->second = std::move(value);
}

void KORUMutableOrderedDictionary::replaceObjectAtIndex(size_t index, Id value) {
  requireIndex(index, keys_.size(), "replaceObjectAtIndex:withObject:");
  requireObject(value, "replaceObjectAtIndex:withObject:");
  // The key comes from the list and is therefore in the map, so this overwrites a value and adds
  // no entry.
  kvps_[keys_[index]] = std::move(value);
}

void KORUMutableOrderedDictionary::replaceObjectAtIndex(size_t index, Id value, const Id& key) {
  requireIndex(index, keys_.size(), "replaceObjectAtIndex:withObject:forKey:");
  requireObject(key, "replaceObjectAtIndex:withObject:forKey: key");
  requireObject(value, "replaceObjectAtIndex:withObject:forKey: object");
  // When auto-sorting, the index only selects the entry to remove; the new key lands where the
  // comparator puts it. If that key already exists elsewhere, its value is replaced and the
  // dictionary ends up one entry shorter.
  if (comparator_) {
    // Both references are taken before the removal, since the rollback below needs them to restore
    // the entry at its old index.
    Id oldKey = keys_[index];
    Id oldValue = kvps_[oldKey];
    removeObjectAtIndex(index);
    try {
      setObject(std::move(value), key);
    } catch (...) {
      // The comparator threw while placing the new key: put the old entry back.
      keys_.insert(keys_.begin() + static_cast<ptrdiff_t>(index), oldKey);
      kvps_.emplace(std::move(oldKey), std::move(oldValue));
      throw;
    }
    return;
  }
  // An equal key needs only a new value. The stored key object and its position stay.
  if (keys_[index]->isEqual(*key)) {
    kvps_[keys_[index]] = std::move(value);
    return;
  }
  // The new key takes the old entry's slot; if it was present elsewhere that occurrence goes,
  // so the key list never holds a key twice.
  size_t elsewhere = positionOfKey(key);
  // The other position was looked up before this slot is overwritten; afterwards the search could
  // find the new key in the slot itself. Putting c at index 0 of [a, b, c] gives [c, b, c], and
  // erasing index 2 leaves [c, b].
  kvps_.erase(keys_[index]);
  Id stored = key->copy();
  keys_[index] = stored;
  if (elsewhere != Array::kNotFound) {
    // The key's old map entry must go first, because emplace does not overwrite an existing key
    // and the old value would remain.
    kvps_.erase(key);
    keys_.erase(keys_.begin() + static_cast<ptrdiff_t>(elsewhere));
  }
  kvps_.emplace(std::move(stored), std::move(value));
}

// A null or absent key is ignored. The position is found while both structures are intact, and
// only then is the entry erased from each.
void KORUMutableOrderedDictionary::removeObjectForKey(const Id& key) {
  if (!key) return;
  auto it = kvps_.find(key);
  if (it == kvps_.end()) return;
  size_t index = positionOfKey(key);  // may throw (comparator): nothing changed yet
  kvps_.erase(it);
  if (index != Array::kNotFound) keys_.erase(keys_.begin() + static_cast<ptrdiff_t>(index));
}

void KORUMutableOrderedDictionary::removeObjectAtIndex(size_t index) {
  requireIndex(index, keys_.size(), "removeObjectAtIndex:");
  // The map entry goes first because keys_[index] names it; once the list is erased, that slot
  // holds the next key or lies past the end.
  kvps_.erase(keys_[index]);
  keys_.erase(keys_.begin() + static_cast<ptrdiff_t>(index));
}

// Keys that are absent or repeated in the array do no harm, since removeObjectForKey ignores a key
// it can't find.
void KORUMutableOrderedDictionary::removeObjectsForKeys(const Array& keys) {
  for (const Id& key : keys) removeObjectForKey(key);
}

// Only the entries go. An auto-sorting comparator stays and orders whatever is added next.
void KORUMutableOrderedDictionary::removeAllObjects() {
  keys_.clear();
  kvps_.clear();
}

// Builds the new contents in a separate object and moves them in last. The comparator is kept, so
// incoming entries are sorted by it if set and otherwise keep their own order. Passing the
// dictionary to itself changes nothing, not even the order.
void KORUMutableOrderedDictionary::setDictionary(const Dictionary& other) {
  if (&other == static_cast<const Dictionary*>(this)) return;
  KORUMutableOrderedDictionary replacement;
  replacement.assignEntries(other.entries());
  if (comparator_) replacement.sortKeys(comparator_);  // may throw: nothing changed yet
  keys_ = std::move(replacement.keys_);
  kvps_ = std::move(replacement.kvps_);
}

// Only keys_ is rearranged; values are found by key, so kvps_ needs no change. Comparing by length
// turns ["bb", "a", "cc"] into ["a", "bb", "cc"], with the tied keys in their earlier order.
void KORUMutableOrderedDictionary::sortKeys(const KORUComparator& comparator) {
  // Sorts a copy and swaps it in, so a throwing comparator cannot leave a half-sorted list; a
  // stable merge sort also stays in bounds with an inconsistent comparator.
  std::vector<Id> sorted = keys_;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Id& a, const Id& b) { return comparator(a, b) < 0; });
  keys_.swap(sorted);
}

void KORUMutableOrderedDictionary::sortUsingComparator(const KORUComparator& comparator) {
  sortWithOptions(0, comparator);
}

void KORUMutableOrderedDictionary::sortWithOptions(unsigned, const KORUComparator& comparator) {
  if (!comparator)
    throw Exception(platform::kInvalidArgumentException, "sortWithOptions:usingComparator: comparator cannot be nil");
  // The new order need not agree with the old comparator, and binary searches using it would then
  // look in the wrong place.
  comparator_ = nullptr;  // explicit sorting ends auto-sorting
  sortKeys(comparator);
}

void KORUMutableOrderedDictionary::sortUsingSelector(const KORUComparator& selector) {
  sortWithOptions(0, selector);
}

// Wraps the function and context as a comparator. Capturing by reference works because sorting
// finishes within this call and the lambda isn't stored.
void KORUMutableOrderedDictionary::sortUsingFunction(KORUCompareFunction function, void* context) {
  if (function == nullptr)
    throw Exception(platform::kInvalidArgumentException, "sortUsingFunction:context: function cannot be NULL");
  sortWithOptions(0, [&](const Id& a, const Id& b) { return function(a, b, context); });
}

// Sorting comes before installing the comparator, so the searches that rely on it never meet an
// unsorted list. A null comparator turns auto-sorting off and leaves the current order.
void KORUMutableOrderedDictionary::setAutoSortingComparator(KORUComparator comparator) {
  if (comparator) sortKeys(comparator);  // may throw: the old comparator and order stay
  comparator_ = std::move(comparator);
}

Id KORUMutableOrderedDictionary::copy() const {
  // An empty dictionary that has a comparator gets its own object, since the shared empty one
  // could not carry it.
  if (keys_.empty() && !comparator_) return KORUOrderedDictionary::initEmpty();
  // The list and map are copied, so later changes to this dictionary don't reach the result. The
  // comparator goes too, letting the immutable copy search by binary search.
  return withStorage(keys_, kvps_, comparator_);
}

// --- Sorted ordered dictionaries ----------------------------------------------------------------------

namespace {

// The source is left untouched because sorting happens on a private mutable copy. The final copy()
// keeps whatever comparator the sort callback left installed, which is how the functions below
// differ.
Ref<KORUOrderedDictionary> sortedCopy(const Dictionary& dictionary,
                                      const std::function<void(KORUMutableOrderedDictionary&)>& sort) {
  auto mutableCopy = KORUMutableOrderedDictionary::dictionaryWithDictionary(dictionary);
  sort(*mutableCopy);
  return platform::cast<KORUOrderedDictionary>(mutableCopy->copy());
}

}  // namespace

// Because KORUCompare throws on mixed or unsupported key types, so does this function once such
// keys are compared.
Ref<KORUOrderedDictionary> koru_sortedDictionary(const Dictionary& dictionary) {
  return koru_sortedDictionaryUsingSelector(dictionary, KORUCompare);
}

Ref<KORUOrderedDictionary> koru_sortedDictionaryUsingSelector(const Dictionary& dictionary,
                                                              const KORUComparator& selector) {
  return sortedCopy(dictionary, [&](KORUMutableOrderedDictionary& d) { d.sortUsingSelector(selector); });
}

// This is a one-time sort: the result holds the order but no comparator, so a mutable copy of it
// appends new keys at the end. A null comparator throws.
Ref<KORUOrderedDictionary> koru_sortedDictionaryUsingComparator(const Dictionary& dictionary,
                                                                const KORUComparator& comparator) {
  return sortedCopy(dictionary, [&](KORUMutableOrderedDictionary& d) { d.sortUsingComparator(comparator); });
}

Ref<KORUOrderedDictionary> koru_sortedDictionaryWithOptions(const Dictionary& dictionary, unsigned options,
                                                            const KORUComparator& comparator) {
  return sortedCopy(dictionary, [&](KORUMutableOrderedDictionary& d) { d.sortWithOptions(options, comparator); });
}

// The context is used only while sorting, so it need not outlive this call.
Ref<KORUOrderedDictionary> koru_sortedDictionaryUsingFunction(const Dictionary& dictionary,
                                                              KORUCompareFunction function, void* context) {
  return sortedCopy(dictionary, [&](KORUMutableOrderedDictionary& d) { d.sortUsingFunction(function, context); });
}

// The result keeps the comparator, and a mutable copy of it goes on placing new keys in sorted
// order. A null comparator is accepted here and leaves the source order, whereas the one-time
// sorts above throw.
Ref<KORUOrderedDictionary> koru_sortedDictionaryWithAutoSortingComparator(const Dictionary& dictionary,
                                                                          const KORUComparator& comparator) {
  return sortedCopy(dictionary, [&](KORUMutableOrderedDictionary& d) { d.setAutoSortingComparator(comparator); });
}
