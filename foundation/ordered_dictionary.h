// Insertion-ordered dictionaries: full members of the platform's dictionary family whose every
// generic operation (lookup, enumeration, equality, copying, archiving) yields the keys in their
// stored order, plus index access, insertion at an index, sorting, an auto-sorting comparator,
// keyed coding that keeps the order, and a property-list file form that keeps the order.
//
// Invariants (both classes): every key of the value store occurs exactly once in the key list
// and the list holds nothing else; while an auto-sorting comparator is set the list is sorted by
// it. Every mutator validates its arguments before changing anything, so a throwing call leaves
// the dictionary as it was.
//
// Threads: an immutable instance may be read from any thread; a mutable one must be used by one
// thread at a time.
//
// File form: a property list whose root is a dictionary with exactly the two entries "keys"
// (array of the keys in order) and "values" (array of the values in the same order). Written as
// XML; read in XML or binary.
//
// Archive form (platform/archiving): the key array under "<class name>.keys" and the value
// dictionary under "<class name>.kvps", the class name being "KORUOrderedDictionary" or
// "KORUMutableOrderedDictionary". The comparator is not archived. Decoding needs
// `KORUOrderedDictionary::registerForCoding()` to have run once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"

/// -1, 0 or 1 as the first argument orders before, with or after the second (`NSComparator`).
using KORUComparator = std::function<int(const platform::Id& a, const platform::Id& b)>;
/// A comparison function with a caller context (`sortUsingFunction:context:`).
using KORUCompareFunction = int (*)(const platform::Id& a, const platform::Id& b, void* context);

/// Enumeration options (`NSEnumerationOptions`): concurrent enumeration runs in order here.
enum KORUEnumerationOptions : unsigned { kKORUEnumerationConcurrent = 1u << 0, kKORUEnumerationReverse = 1u << 1 };
/// Sort options (`NSSortOptions`): sorting is always stable here, so both are accepted and change
/// nothing.
enum KORUSortOptions : unsigned { kKORUSortConcurrent = 1u << 0, kKORUSortStable = 1u << 4 };

/// `compare:` for the values that answer it: strings with strings (UTF-16 order), numbers with
/// numbers, dates with dates. Other pairs throw `kInvalidArgumentException` (the platform's
/// unrecognised-selector failure).
[[nodiscard]] int KORUCompare(const platform::Id& a, const platform::Id& b);

class KORUMutableOrderedDictionary;

/// The immutable ordered dictionary. Create it with the static factories; a default-constructed
/// instance is a fresh empty one.
class KORUOrderedDictionary : public virtual platform::Dictionary, public platform::Coding {
 public:
  using Id = platform::Id;
  template <class T>
  using Ref = platform::Ref<T>;

  KORUOrderedDictionary() = default;

  /// The process-wide empty instance (`init`, `initEmpty`, `new`).
  [[nodiscard]] static Ref<KORUOrderedDictionary> initEmpty();
  /// Parallel lists (`initWithObjects:forKeys:count:`): each key keeps the position of its first
  /// occurrence and the value of its last. Lists of different lengths or a null key or value
  /// throw `kInvalidArgumentException` (nothing is built).
  [[nodiscard]] static Ref<KORUOrderedDictionary> dictionaryWithObjects(const std::vector<Id>& objects,
                                                                        const std::vector<Id>& keys);
  /// The entries of `other` in its enumeration order (`dictionaryWithDictionary:`).
  [[nodiscard]] static Ref<KORUOrderedDictionary> dictionaryWithDictionary(const platform::Dictionary& other);
  /// `first`'s entries then `second`'s; a repeated key keeps its first position and second's
  /// value. Only one given: its entries; neither: the empty instance.
  [[nodiscard]] static Ref<KORUOrderedDictionary> dictionaryByMergingDictionary(
      const Ref<platform::Dictionary>& first, const Ref<platform::Dictionary>& second);
  /// Reads a file (a path or a "file://" URL). A dictionary with exactly the entries "keys" and
  /// "values" gives those entries in the order of "keys" (a repeated key keeps its first
  /// position); any other dictionary gives its own entries. A file that cannot be read or is not
  /// a dictionary, and "keys"/"values" that are not two arrays of equal length, give null and
  /// `error` (domain "NSCocoaErrorDomain"). `error` is always written: null on success.
  [[nodiscard]] static Ref<KORUOrderedDictionary> initWithContentsOfURL(const std::string& url,
                                                                        Ref<platform::Error>* error = nullptr);
  [[nodiscard]] static Ref<KORUOrderedDictionary> initWithContentsOfFile(const std::string& path);

  // --- Reading --------------------------------------------------------------------------------------
  [[nodiscard]] size_t count() const override { return keys_.size(); }
  [[nodiscard]] Id objectForKey(const Id& key) const override;
  using platform::Dictionary::objectForKey;
  void enumerateKeysAndObjects(const Block& block) const override;
  /// With `kKORUEnumerationReverse`, from the last key to the first. The value passed is the one
  /// stored at that moment.
  void enumerateKeysAndObjectsWithOptions(unsigned options, const Block& block) const;
  /// The keys in order (no copy).
  [[nodiscard]] const std::vector<Id>& keys() const { return keys_; }

  /// Index access; an index beyond the end throws `kRangeException`.
  [[nodiscard]] const Id& keyAtIndex(size_t index) const;
  [[nodiscard]] Id objectAtIndex(size_t index) const;
  [[nodiscard]] Id objectAtIndexedSubscript(size_t index) const { return objectAtIndex(index); }
  /// With an auto-sorting comparator: binary search for the first key the comparator finds equal;
  /// otherwise the first isEqual key. `platform::Array::kNotFound` when absent.
  [[nodiscard]] size_t indexOfKey(const Id& key) const;

  [[nodiscard]] const KORUComparator& autoSortingComparator() const { return comparator_; }

  // --- Object -----------------------------------------------------------------------------------------
  [[nodiscard]] std::string className() const override { return "KORUOrderedDictionary"; }
  /// Plain dictionary equality; against another ordered dictionary the key order must match too.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  /// "{\n", a line "<indent>  key = value;\n" per key in order, then "<indent>}".
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;
  /// The receiver itself.
  [[nodiscard]] Id copy() const override;
  /// A mutable ordered dictionary with the same entries and comparator (not re-sorted).
  [[nodiscard]] Id mutableCopy() const override;

  // --- Files and coding ---------------------------------------------------------------------------
  /// Writes the file form atomically as an XML property list. Keys and values must be property-list
  /// objects; false and `error` otherwise or when the file cannot be written.
  [[nodiscard]] bool writeToURL(const std::string& url, Ref<platform::Error>* error = nullptr) const;

  /// The receiver's own class name, so archives record the ordered class.
  [[nodiscard]] std::string classForCoder() const override { return className(); }
  void encodeWithCoder(platform::Coder& coder) const override;
  /// Registers both classes with the coding registry ("KORUOrderedDictionary" under
  /// "NSDictionary", "KORUMutableOrderedDictionary" under it). Idempotent and thread-safe; call
  /// at start-up before unarchiving. Decoding takes a missing key list or value store as empty,
  /// and refuses (coder error) a key list and value store that do not match one to one.
  static void registerForCoding();
  /// The registry's factory: the immutable class decoded from "KORUOrderedDictionary.keys"
  /// (an array) and ".kvps" (a dictionary).
  [[nodiscard]] static Id initWithCoder(const platform::Coder& coder);

 protected:
  using Storage = std::unordered_map<Id, Id, platform::IdHash, platform::IdEqual>;

  /// Fills `keys_`/`kvps_` from parallel lists after validating them (see dictionaryWithObjects).
  void assign(const std::vector<Id>& objects, const std::vector<Id>& keys);
  void assignEntries(const Entries& entries);
  /// Decodes the two coded objects of `className` into `out`; null and a coder error when the
  /// key list and value store do not correspond one to one.
  static Id decodeInto(const Ref<KORUOrderedDictionary>& out, const platform::Coder& coder,
                       const std::string& className, const std::string& arrayClass,
                       const std::string& dictionaryClass);
  [[nodiscard]] static Ref<KORUOrderedDictionary> withStorage(std::vector<Id> keys, Storage kvps,
                                                              KORUComparator comparator);
  /// Position of the isEqual key (unlike indexOfKey, never another key the comparator finds
  /// equal), or kNotFound.
  [[nodiscard]] size_t positionOfKey(const Id& key) const;

  std::vector<Id> keys_;
  Storage kvps_;
  KORUComparator comparator_;
};

/// The mutable ordered dictionary. Null keys or values throw `kInvalidArgumentException`, as for
/// every platform dictionary.
class KORUMutableOrderedDictionary : public KORUOrderedDictionary, public platform::MutableDictionary {
 public:
  KORUMutableOrderedDictionary() = default;

  [[nodiscard]] static Ref<KORUMutableOrderedDictionary> dictionaryWithCapacity(size_t capacity);
  [[nodiscard]] static Ref<KORUMutableOrderedDictionary> dictionaryWithObjects(const std::vector<Id>& objects,
                                                                               const std::vector<Id>& keys);
  [[nodiscard]] static Ref<KORUMutableOrderedDictionary> dictionaryWithDictionary(const platform::Dictionary& other);
  [[nodiscard]] static Ref<KORUMutableOrderedDictionary> dictionaryByMergingDictionary(
      const Ref<platform::Dictionary>& first, const Ref<platform::Dictionary>& second);
  [[nodiscard]] static Ref<KORUMutableOrderedDictionary> initWithContentsOfURL(const std::string& url,
                                                                               Ref<platform::Error>* error = nullptr);
  [[nodiscard]] static Ref<KORUMutableOrderedDictionary> initWithContentsOfFile(const std::string& path);
  /// The registry's factory for "KORUMutableOrderedDictionary.keys" / ".kvps" (mutable array and
  /// dictionary); no comparator.
  [[nodiscard]] static Id initWithCoder(const platform::Coder& coder);

  // --- Mutation -----------------------------------------------------------------------------------------
  /// A present key keeps its position; a new key goes to the end, or with an auto-sorting
  /// comparator to its sorted position (after the keys it compares equal to).
  void setObject(Id value, const Id& key) override;
  using platform::MutableDictionary::setObject;
  /// With a comparator: `setObject(value, key)`. Otherwise the key ends at `index`, counted after
  /// removing it from its old position when present; `index` may be at most the resulting count.
  void setObject(Id value, const Id& key, size_t index);
  /// Stores `value` under the key at `index`; the order does not change.
  void replaceObjectAtIndex(size_t index, Id value);
  /// Replaces the entry at `index` by key → value. Without a comparator the new key takes that
  /// position (an older entry of the same key elsewhere is dropped, so the key stays unique);
  /// with one it goes to its sorted position.
  void replaceObjectAtIndex(size_t index, Id value, const Id& key);
  void removeObjectForKey(const Id& key) override;
  using platform::MutableDictionary::removeObjectForKey;
  void removeObjectAtIndex(size_t index);
  void removeObjectsForKeys(const platform::Array& keys);
  /// Empties the dictionary; the comparator stays.
  void removeAllObjects() override;
  /// Takes `other`'s entries in its order (an ordered dictionary's key order, else its
  /// enumeration order). With an auto-sorting comparator the new keys are then sorted by it, so
  /// later insertions and lookups still find a sorted list.
  void setDictionary(const platform::Dictionary& other);

  /// Explicit sorting ends auto-sorting, then sorts the keys (stable). A throwing comparator
  /// leaves the order as it was.
  void sortUsingComparator(const KORUComparator& comparator);
  void sortWithOptions(unsigned options, const KORUComparator& comparator);
  /// `selector` is sent to each key with the other key as argument (e.g. `KORUCompare`).
  void sortUsingSelector(const KORUComparator& selector);
  void sortUsingFunction(KORUCompareFunction function, void* context);
  /// Stores the comparator and, when set, sorts the keys at once; clearing it keeps the order.
  void setAutoSortingComparator(KORUComparator comparator);

  // --- Object -----------------------------------------------------------------------------------------
  [[nodiscard]] std::string className() const override { return "KORUMutableOrderedDictionary"; }
  /// An immutable ordered dictionary with the same entries and comparator; the shared empty
  /// instance when there are no entries and no comparator.
  [[nodiscard]] Id copy() const override;

 private:
  void sortKeys(const KORUComparator& comparator);
  size_t insertionIndex(const Id& key) const;
};

// --- Sorted ordered dictionaries from any dictionary ------------------------------------------------
// Each copies the dictionary's entries into a mutable ordered dictionary, applies one sort and
// returns an immutable copy.

[[nodiscard]] platform::Ref<KORUOrderedDictionary> koru_sortedDictionary(const platform::Dictionary& dictionary);
[[nodiscard]] platform::Ref<KORUOrderedDictionary> koru_sortedDictionaryUsingSelector(
    const platform::Dictionary& dictionary, const KORUComparator& selector);
[[nodiscard]] platform::Ref<KORUOrderedDictionary> koru_sortedDictionaryUsingComparator(
    const platform::Dictionary& dictionary, const KORUComparator& comparator);
[[nodiscard]] platform::Ref<KORUOrderedDictionary> koru_sortedDictionaryWithOptions(
    const platform::Dictionary& dictionary, unsigned options, const KORUComparator& comparator);
[[nodiscard]] platform::Ref<KORUOrderedDictionary> koru_sortedDictionaryUsingFunction(
    const platform::Dictionary& dictionary, KORUCompareFunction function, void* context);
/// The result keeps the comparator.
[[nodiscard]] platform::Ref<KORUOrderedDictionary> koru_sortedDictionaryWithAutoSortingComparator(
    const platform::Dictionary& dictionary, const KORUComparator& comparator);
