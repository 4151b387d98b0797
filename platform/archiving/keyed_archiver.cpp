// The keyed archiver: an object graph encoded into the records of a keyed archive and written out
// as a binary property list. The registry and coding keys are in coding_registry.cpp, the reader in
// keyed_unarchiver.cpp; the archive layout is documented in keyed_archiver.h.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>
#include <unordered_map>

#include "platform/archiving/keyed_archive_internal.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/base/mutex.h"
#include "platform/formats/bplist_writer.h"
#include "platform/formats/property_list.h"
#include "platform/url/url.h"

namespace platform {

using keyed::EncodedText;
using keyed::escapeKey;
using keyed::kClassKey;

namespace {

constexpr long long kArchiveVersion = 100000;

// The class descriptions the archiver writes ("$classname" and "$classes"), by class name, made
// once per registry state: the chain of superclasses comes from the registry, which changes only
// when a class is registered.
struct ClassDescription {
  uint64_t generation = 0;
  std::deque<EncodedText> chain;  // the class, its superclass, ..., "NSObject"
};

std::shared_ptr<const ClassDescription> sharedClassDescription(const std::string& name, uint64_t generation);

std::shared_ptr<const ClassDescription> classDescription(const std::string& name) {
  // The classes this thread archived last, checked before the shared table and its lock.
  static constexpr size_t kRecent = 16;
  // per thread: read without the shared table's lock
  thread_local std::vector<std::pair<std::string, std::shared_ptr<const ClassDescription>>> recent;
  const uint64_t current = keyed::registryGeneration();
  for (const auto& [known, description] : recent) {
    if (known == name && description->generation == current) return description;
  }
  std::shared_ptr<const ClassDescription> found = sharedClassDescription(name, current);
  if (recent.size() >= kRecent) recent.erase(recent.begin());
  recent.emplace_back(name, found);
  return found;
}

std::shared_ptr<const ClassDescription> sharedClassDescription(const std::string& name, uint64_t generation) {
  static platform::SharedMutex mutex;
  static auto* const known = new std::unordered_map<std::string, std::shared_ptr<const ClassDescription>>();
  {
    platform::SharedLock lock(mutex);
    auto found = known->find(name);
    if (found != known->end() && found->second->generation == generation) return found->second;
  }
  auto made = std::make_shared<ClassDescription>();
  made->generation = generation;
  for (const std::string& cls : CodingRegistry::classHierarchy(name)) made->chain.emplace_back(cls);
  platform::MutexLock lock(mutex);
  (*known)[name] = made;
  return made;
}

}  // namespace

// --- KeyedArchiver --------------------------------------------------------------------------------

// An entry's value as it goes into the archive.
struct KeyedArchiver::Value {
  enum Kind : uint8_t { Uid, Boolean, Integer, Real, Leaf, UidList, LeafList };
  Kind kind = Uid;
  uint64_t bits = 0;    // the UID, boolean, integer or the double's bits, the kept leaf (text or
                        // bytes), or where a list starts
  uint32_t length = 0;  // lists: their count

  static Value uid(uint32_t index) { return Value{Uid, index, 0}; }
};

// The archive as it is encoded: "$objects" as leaves (values stored directly) and records (the
// coded keys of an object), each record's entries in the order first encoded (a key encoded again
// keeps its place and takes the new value). Keys, texts and bytes go into the list's builder as
// they are encoded, kept there once each (an entry holds the kept leaf's number, no text of its
// own) and numbered when `encodedData` writes the records out in the order of the property list.
struct KeyedArchiver::Records {
  static constexpr uint32_t kNoRecord = UINT32_MAX;
  static constexpr uint32_t kRootRecord = 1;  // after "$top": the root object's, when it has one

  struct Entry {
    uint32_t key = 0;  // the kept leaf of its text
    Value value;
  };
  // What an encoded object is to the archive, by its class.
  enum class Shape : uint8_t { Text, Number, Bytes, Coding, Other };
  struct ArchivedObject {
    Id leaf;
    uint32_t record = kNoRecord;
    Shape shape = Shape::Other;  // leaves: Text, Number or Bytes
  };
  struct ClassShape {
    Shape shape = Shape::Other;
    std::ptrdiff_t codingAt = 0;  // Coding: where its `Coding` part is, from its `Object` part
  };

  // The shape of `object`'s class.
  static ClassShape shapeOf(const Object& object) {
    ClassShape made{Shape::Other, 0};
    if (dynamic_cast<const String*>(&object) != nullptr && dynamic_cast<const MutableString*>(&object) == nullptr) {
      made.shape = Shape::Text;
    } else if (dynamic_cast<const Number*>(&object) != nullptr) {
      made.shape = Shape::Number;
    } else if (dynamic_cast<const Data*>(&object) != nullptr && dynamic_cast<const MutableData*>(&object) == nullptr) {
      made.shape = Shape::Bytes;
    } else if (const auto* coding = dynamic_cast<const Coding*>(&object)) {
      made.shape = Shape::Coding;
      made.codingAt = reinterpret_cast<const char*>(coding) - reinterpret_cast<const char*>(&object);
    }
    return made;
  }

  // The size of the last archive this thread wrote: archives of one kind of object come one after
  // another, so the next one is sized up front (the first one grows as it goes).
  struct Sizes {
    size_t objects = 64;
    size_t bytes = 1024;
    size_t rootEntries = 8;  // the entries of the root object's record
  };
  static Sizes& lastSizes() {
    thread_local Sizes sizes;  // per thread: the archives one thread writes one after another are alike
    return sizes;
  }

  Records() { start(); }

  // The records an archiver of this thread starts with: the last archiver's, emptied, when it
  // left them (archives come one after another, and their tables are then allocated once).
  static std::unique_ptr<Records> take() {
    std::unique_ptr<Records>& spare = spareRecords();
    if (!spare) return std::make_unique<Records>();
    std::unique_ptr<Records> records = std::move(spare);
    records->start();
    return records;
  }
  // Leaves `records` emptied for the next archiver of this thread, unless one is left already
  // (an archive made while another is encoded) or they grew large.
  static void give(std::unique_ptr<Records> records) {
    static constexpr size_t kLargest = size_t{1} << 20;  // bytes of list kept for reuse at most
    std::unique_ptr<Records>& spare = spareRecords();
    if (spare || !records || records->out.byteCount() > kLargest) return;
    records->reset();
    spare = std::move(records);
  }
  static std::unique_ptr<Records>& spareRecords() {
    thread_local std::unique_ptr<Records> spare;  // per thread: records are not shared, and need no lock
    return spare;
  }

  void start() {
    static const Id null = str("$null");
    const Sizes& sizes = lastSizes();
    out.reserve(sizes.objects + sizes.objects / 8, sizes.bytes + sizes.bytes / 8);
    objects.reserve(64);
    records.reserve(64);
    retained.reserve(64);
    // Kept leaves number fewer than the list's objects; an archive names a few classes.
    keyUsed.reserve(sizes.objects);
    lists.reserve(64);
    classUids.reserve(8);
    descriptions.reserve(8);
    objects.push_back(ArchivedObject{null, kNoRecord, Shape::Text});
    (void)newRecord();  // "$top"
  }

  // Empties everything for the next archive, keeping the room each table has (allocates nothing:
  // it runs as an archiver is destroyed).
  void reset() {
    out.clear();
    objects.clear();
    for (size_t i = 0; i < recordCount; ++i) records[i].clear();
    recordCount = 0;
    lists.clear();
    descriptions.clear();
    finished.reset();  // the builder's constant leaves, and so `keptKeys`, stay
    ++archiveNumber;
    keyUsed.clear();
    if (uidCount != 0) std::fill(uidSlots.begin(), uidSlots.end(), UidSlot{});
    uidCount = 0;
    retained.clear();
    classUids.clear();
    frames.clear();
  }

  // A new record, empty (its entries' room kept from an earlier archive).
  [[nodiscard]] uint32_t newRecord() {
    if (recordCount == records.size()) records.emplace_back();
    records[recordCount].reserve(recordCount == kRootRecord ? lastSizes().rootEntries : 8);
    return static_cast<uint32_t>(recordCount++);
  }

  uint32_t keepText(std::string_view text) { return out.keepText(text, detail::hashBytes(text)); }
  uint32_t keepText(const EncodedText& text) {
    return text.leaf ? out.keepConstant(text.encoded(), text.hash) : out.keepText(text.text(), text.hash);
  }

  // The format keys.
  enum FormatKey : size_t { kClass, kClassName, kClasses };
  // The kept leaf of a format key: once the builder keeps it as a constant leaf, for every archive
  // of these records.
  uint32_t formatKey(FormatKey which) {
    uint32_t& slot = formatKeys[which];
    if (slot != UINT32_MAX) return slot;
    static const EncodedText* const kTexts[] = {new EncodedText(kClassKey), new EncodedText("$classname"),
                                                new EncodedText("$classes")};
    const uint32_t kept = keepText(*kTexts[which]);
    if (detail::BinaryPropertyListBuilder::isConstant(kept)) slot = kept;
    return kept;
  }

  void put(uint32_t record, std::string_view key, bool escape, const Value& value) {
    if (escape && !key.empty() && key.front() == '$') {
      const std::string escaped = escapeKey(key);
      return put(record, keepText(escaped), value);
    }
    put(record, keepText(key), value);
  }

  // The kept leaf of a constant key: by its number once the builder keeps it as a constant leaf
  // (for every archive of these records after it).
  uint32_t keepKey(const CodingKey& key) {
    const uint32_t id = key.id();
    if (id >= keptKeys.size()) keptKeys.resize(std::max<size_t>(CodingKey::count(), id + 1), 0);
    uint32_t& slot = keptKeys[id];
    if (slot != 0) return slot - 1;
    if (key.encoded().empty()) return keepText(key.stored());
    // Equal text kept earlier in this archive gives that leaf, for this archive only.
    const uint32_t kept = out.keepConstant(key.encoded(), key.storedHash());
    if (detail::BinaryPropertyListBuilder::isConstant(kept)) slot = kept + 1;
    return kept;
  }

  // Whether some record of this archive has `key` already; marks it as had.
  bool keyHad(uint32_t key) {
    if (detail::BinaryPropertyListBuilder::isConstant(key)) {
      const uint32_t constant = key & ~(uint32_t{1} << 31);
      if (constant >= constantKeyUsed.size()) constantKeyUsed.resize(std::max<size_t>(constant + 1, 2 * constantKeyUsed.size()), 0);
      const bool had = constantKeyUsed[constant] == archiveNumber;
      constantKeyUsed[constant] = archiveNumber;
      return had;
    }
    if (key >= keyUsed.size()) keyUsed.resize(std::max<size_t>(key + 1, 2 * keyUsed.size()), 0);
    const bool had = keyUsed[key] != 0;
    keyUsed[key] = 1;
    return had;
  }

  void put(uint32_t record, uint32_t key, const Value& value) {
    detail::AppendOnly<Entry>& entries = records[record];
    // A key no record of this archive has had cannot be in this one: most keys are used once in
    // an archive. One had before is looked for among the record's entries.
    if (keyHad(key)) {
      for (Entry& entry : entries) {
        if (entry.key == key) {
          entry.value = value;
          return;
        }
      }
    }
    entries.push_back(Entry{key, value});
  }
  // A coded key's entry, where `KeyedArchiver::encodeEntry` cannot take its few steps.
  [[gnu::noinline]] void putByKey(uint32_t record, const CodingKey& key, const Value& value) {
    put(record, keepKey(key), value);
  }

  // A format key ("$class", "$classname", "$classes") into a record that cannot hold it yet: coded
  // keys that begin with "$" are stored with another "$" in front.
  void putFormatKey(uint32_t record, uint32_t key, const Value& value) { records[record].push_back(Entry{key, value}); }

  // A UID list of `count` references, appended to `lists`.
  Value uidList(const std::vector<uint32_t>& uids) {
    const Value value{Value::UidList, lists.size(), static_cast<uint32_t>(uids.size())};
    lists.insert(lists.end(), uids.begin(), uids.end());
    return value;
  }

  size_t writeRecord(uint32_t record) {
    const detail::AppendOnly<Entry>& entries = records[record];
    const auto dictionary = out.beginDictionary(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      out.setKey(dictionary, i, out.place(entry.key));
      out.setValue(dictionary, i, writeValue(entry.value));
    }
    out.endDictionary(dictionary, entries.size());
    return dictionary.index;
  }

  size_t writeValue(const Value& value) {
    switch (value.kind) {
      case Value::Uid: return out.uid(value.bits);
      case Value::Boolean: return out.boolean(value.bits != 0);
      case Value::Integer: return out.integer(static_cast<int64_t>(value.bits));
      case Value::Real: {
        double real = 0;
        std::memcpy(&real, &value.bits, sizeof real);
        return out.real(real);
      }
      case Value::Leaf: return out.place(static_cast<uint32_t>(value.bits));
      case Value::UidList: {
        const auto array = out.beginArray();
        for (uint32_t i = 0; i < value.length; ++i) out.push(out.uid(lists[value.bits + i]));
        out.endArray(array);
        return array.index;
      }
      case Value::LeafList: {
        const auto array = out.beginArray();
        for (uint32_t i = 0; i < value.length; ++i) out.push(out.place(lists[value.bits + i]));
        out.endArray(array);
        return array.index;
      }
    }
    return out.uid(0);
  }

  size_t writeObject(const ArchivedObject& object) {
    if (object.record != kNoRecord) return writeRecord(object.record);
    if (object.shape == Shape::Text) return out.text(static_cast<const String&>(*object.leaf));
    if (object.shape == Shape::Number) return out.number(static_cast<const Number&>(*object.leaf));
    const auto& bytes = static_cast<const Data&>(*object.leaf);
    return out.data(bytes.bytes().data(), bytes.bytes().size());
  }

  detail::BinaryPropertyListBuilder out;      // the list, its kept leaves from the start
  std::vector<ArchivedObject> objects;        // "$objects", by UID
  std::vector<detail::AppendOnly<Entry>> records;  // record 0 is "$top"; the first `recordCount` in use
  size_t recordCount = 0;
  std::vector<uint32_t> lists;                // UID lists and lists of kept leaves
  std::array<uint32_t, 3> formatKeys{UINT32_MAX, UINT32_MAX, UINT32_MAX};  // by `FormatKey`: its constant leaf
  // The class descriptions whose texts the builder holds (kept alive while it does).
  std::vector<std::shared_ptr<const ClassDescription>> descriptions;
  std::vector<uint32_t> keptKeys;             // by `CodingKey::id`: its constant leaf + 1, 0 not yet
  Ref<Data> finished;                         // what `encodedData` gave
  std::vector<uint8_t> keyUsed;  // by kept leaf: whether some record has it as a key
  // The same for the builder's constant leaves: the number of the last archive that had it.
  std::vector<uint64_t> constantKeyUsed;
  uint64_t archiveNumber = 1;
  // Each encoded object's UID by its address: open addressing with linear probing, a power of
  // two in size and at most half full (a node allocated for each object cost more than the rest
  // of its bookkeeping).
  struct UidSlot {
    const Object* object = nullptr;
    uint32_t uid = 0;
  };
  std::vector<UidSlot> uidSlots;
  size_t uidCount = 0;

  static size_t addressHash(const Object* object) {
    uint64_t h = reinterpret_cast<uintptr_t>(object) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
  // The slot of `object`, or the empty one where it goes.
  UidSlot& uidSlot(const Object* object) {
    if (2 * (uidCount + 1) > uidSlots.size()) growUids();
    const size_t mask = uidSlots.size() - 1;
    for (size_t at = addressHash(object) & mask;; at = (at + 1) & mask) {
      UidSlot& slot = uidSlots[at];
      if (slot.object == nullptr || slot.object == object) return slot;
    }
  }
  void growUids() {
    std::vector<UidSlot> old(std::max<size_t>(64, 2 * uidSlots.size()));
    old.swap(uidSlots);
    const size_t mask = uidSlots.size() - 1;
    for (const UidSlot& slot : old) {
      if (slot.object == nullptr) continue;
      size_t at = addressHash(slot.object) & mask;
      while (uidSlots[at].object != nullptr) at = (at + 1) & mask;
      uidSlots[at] = slot;
    }
  }
  std::vector<Id> retained;  // keeps encoded objects alive so their addresses stay unique
  std::vector<std::pair<std::string, uint32_t>> classUids;  // an archive names a few classes
  std::vector<uint32_t> frames;  // the records being encoded; none: "$top"
};

KeyedArchiver::KeyedArchiver() : records_(Records::take()) {}
KeyedArchiver::~KeyedArchiver() { Records::give(std::move(records_)); }

Ref<Data> KeyedArchiver::archivedDataWithRootObject(const Id& root, Ref<Error>* error) {
  KeyedArchiver archiver;
  archiver.encodeObject(root, "root");
  Ref<Data> data = archiver.encodedData();
  if (error) *error = archiver.error();
  return data;
}

void KeyedArchiver::encodeEntry(std::string_view key, const Value& value) {
  const uint32_t record = records_->frames.empty() ? 0 : records_->frames.back();
  records_->put(record, key, true, value);
}

void KeyedArchiver::encodeEntry(const CodingKey& key, const Value& value) {
  Records& r = *records_;
  const uint32_t record = r.frames.empty() ? 0 : r.frames.back();
  // The usual entry, in a few steps: a coded key whose constant leaf is known, not yet had in
  // this archive.
  if (const uint32_t id = key.id(); id < r.keptKeys.size() && r.keptKeys[id] != 0) {
    const uint32_t kept = r.keptKeys[id] - 1;
    const uint32_t constant = kept & ~(uint32_t{1} << 31);
    if (constant < r.constantKeyUsed.size() && r.constantKeyUsed[constant] != r.archiveNumber &&
        r.records[record].tryPushBack(Records::Entry{kept, value})) {
      r.constantKeyUsed[constant] = r.archiveNumber;
      return;
    }
  }
  r.putByKey(record, key, value);
}

void KeyedArchiver::encodeObject(const Id& object, const CodingKey& key) { encodeEntry(key, Value::uid(uidFor(object))); }
void KeyedArchiver::encodeBool(bool value, const CodingKey& key) { encodeEntry(key, Value{Value::Boolean, value ? 1u : 0u, 0}); }
void KeyedArchiver::encodeInt32(int32_t value, const CodingKey& key) { encodeInt64(value, key); }
void KeyedArchiver::encodeInt64(int64_t value, const CodingKey& key) {
  encodeEntry(key, Value{Value::Integer, static_cast<uint64_t>(value), 0});
}
void KeyedArchiver::encodeDouble(double value, const CodingKey& key) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  encodeEntry(key, Value{Value::Real, bits, 0});
}

void KeyedArchiver::encodeObject(const Id& object, std::string_view key) { encodeEntry(key, Value::uid(uidFor(object))); }
void KeyedArchiver::encodeBool(bool value, std::string_view key) { encodeEntry(key, Value{Value::Boolean, value ? 1u : 0u, 0}); }
void KeyedArchiver::encodeInt32(int32_t value, std::string_view key) { encodeInt64(value, key); }
void KeyedArchiver::encodeInt64(int64_t value, std::string_view key) {
  encodeEntry(key, Value{Value::Integer, static_cast<uint64_t>(value), 0});
}
void KeyedArchiver::encodeFloat(float value, std::string_view key) { encodeDouble(static_cast<double>(value), key); }
void KeyedArchiver::encodeDouble(double value, std::string_view key) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  encodeEntry(key, Value{Value::Real, bits, 0});
}

uint32_t KeyedArchiver::uidFor(const Id& object) {
  Records& r = *records_;
  if (!object || error_) return 0;
  Records::UidSlot& known = r.uidSlot(object.get());
  if (known.object != nullptr) return known.uid;
  if (r.objects.size() >= UINT32_MAX) {
    failWithError(Error::withDescription(kCoderErrorDomain, kCoderInvalidValueError, "The archive holds too many objects."));
    return 0;
  }

  // The index is reserved before the contents are encoded, so an object reached again while its
  // own contents are written refers back to it instead of recursing.
  const auto index = static_cast<uint32_t>(r.objects.size());
  known = Records::UidSlot{object.get(), index};
  ++r.uidCount;
  r.retained.push_back(object);

  const Records::ClassShape shape = r.shapeOf(*object);
  if (shape.shape == Records::Shape::Text || shape.shape == Records::Shape::Number || shape.shape == Records::Shape::Bytes) {
    r.objects.push_back(Records::ArchivedObject{object, Records::kNoRecord, shape.shape});
    return index;
  }
  const uint32_t record = r.newRecord();
  r.objects.push_back(Records::ArchivedObject{nullptr, record, shape.shape});
  if (depth_ >= kMaxDepth) {
    failWithError(Error::withDescription(kCoderErrorDomain, kCoderInvalidValueError,
                                         "The object graph nests deeper than " + std::to_string(kMaxDepth) + "."));
    return 0;
  }
  ++depth_;
  encodeContents(object, record);
  --depth_;
  return index;
}

uint32_t KeyedArchiver::classUid(const std::string& name) {
  Records& r = *records_;
  for (const auto& [known, uid] : r.classUids) {
    if (known == name) return uid;
  }
  const auto index = static_cast<uint32_t>(r.objects.size());
  const uint32_t record = r.newRecord();
  r.objects.push_back(Records::ArchivedObject{nullptr, record});
  std::shared_ptr<const ClassDescription> description = classDescription(name);
  r.putFormatKey(record, r.formatKey(Records::kClassName), Value{Value::Leaf, r.keepText(description->chain.front()), 0});
  const Value classes{Value::LeafList, r.lists.size(), static_cast<uint32_t>(description->chain.size())};
  for (const EncodedText& cls : description->chain) r.lists.push_back(r.keepText(cls));
  r.putFormatKey(record, r.formatKey(Records::kClasses), classes);
  r.classUids.emplace_back(name, index);
  r.descriptions.push_back(std::move(description));
  return index;
}

void KeyedArchiver::encodeContents(const Id& object, uint32_t record) {
  Records& r = *records_;
  // The platform classes' keys, as coded keys: found by their number.
  static const CodingKey* const kString = new CodingKey("NS.string");
  static const CodingKey* const kData = new CodingKey("NS.data");
  static const CodingKey* const kTime = new CodingKey("NS.time");
  static const CodingKey* const kObjects = new CodingKey("NS.objects");
  static const CodingKey* const kKeys = new CodingKey("NS.keys");
  static const CodingKey* const kBase = new CodingKey("NS.base");
  static const CodingKey* const kRelative = new CodingKey("NS.relative");
  static const CodingKey* const kDomain = new CodingKey("NSDomain");
  static const CodingKey* const kCode = new CodingKey("NSCode");
  static const CodingKey* const kUserInfo = new CodingKey("NSUserInfo");
  auto put = [&](const CodingKey* key, const Value& value) { r.put(record, r.keepKey(*key), value); };
  auto uids = [this](const std::vector<Id>& items) {
    std::vector<uint32_t> out;
    out.reserve(items.size());
    for (const Id& item : items) out.push_back(uidFor(item));
    return out;
  };
  auto text = [&](std::string_view value) { return Value{Value::Leaf, r.keepText(value), 0}; };

  std::string name;
  const Records::ClassShape shape = r.shapeOf(*object);
  if (shape.shape == Records::Shape::Coding) {
    const auto* coding = reinterpret_cast<const Coding*>(reinterpret_cast<const char*>(object.get()) + shape.codingAt);
    name = coding->classForCoder();
    r.frames.push_back(record);
    coding->encodeWithCoder(*this);
    r.frames.pop_back();
  } else if (auto mutableText = cast<MutableString>(object)) {
    name = "NSMutableString";
    put(kString, text(mutableText->utf8()));
  } else if (auto bytes = cast<MutableData>(object)) {
    name = "NSMutableData";
    const std::vector<uint8_t>& content = bytes->bytes();
    put(kData, Value{Value::Leaf, r.out.keepData(content.data(), content.size()), 0});
  } else if (auto when = cast<Date>(object)) {
    name = "NSDate";
    const double time = when->timeIntervalSinceReferenceDate();
    uint64_t bits = 0;
    std::memcpy(&bits, &time, sizeof bits);
    put(kTime, Value{Value::Real, bits, 0});
  } else if (isKind<Null>(object)) {
    name = "NSNull";
  } else if (auto array = cast<Array>(object)) {
    name = isKind<MutableArray>(object) ? "NSMutableArray" : "NSArray";
    put(kObjects, r.uidList(uids(array->objects())));
  } else if (auto dictionary = cast<Dictionary>(object)) {
    name = isKind<MutableDictionary>(object) ? "NSMutableDictionary" : "NSDictionary";
    std::vector<Id> keys;
    std::vector<Id> values;
    dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
      keys.push_back(key);
      values.push_back(value);
    });
    const std::vector<uint32_t> keyUids = uids(keys);
    put(kKeys, r.uidList(keyUids));
    const std::vector<uint32_t> valueUids = uids(values);
    put(kObjects, r.uidList(valueUids));
  } else if (auto set = cast<Set>(object)) {
    name = isKind<MutableSet>(object) ? "NSMutableSet" : "NSSet";
    put(kObjects, r.uidList(uids(set->allObjects())));
  } else if (auto url = cast<URL>(object)) {
    // Always absolute here: no base, the whole text as the relative part.
    name = "NSURL";
    put(kBase, Value::uid(0));
    put(kRelative, Value::uid(uidFor(str(url->absoluteString()))));
  } else if (auto failure = cast<Error>(object)) {
    name = "NSError";
    put(kDomain, Value::uid(uidFor(str(failure->domain()))));
    put(kCode, Value{Value::Integer, static_cast<uint64_t>(static_cast<int64_t>(failure->code())), 0});
    if (!failure->userInfo()->empty()) put(kUserInfo, Value::uid(uidFor(failure->userInfo())));
  } else {
    failWithError(Error::withDescription(kCoderErrorDomain, kCoderInvalidValueError,
                                         "Objects of class " + object->className() + " cannot be archived."));
    return;
  }
  r.putFormatKey(record, r.formatKey(Records::kClass), Value::uid(classUid(name)));
}

Ref<Data> KeyedArchiver::encodedData() {
  if (error_) return nullptr;
  Records& r = *records_;
  if (r.finished) return r.finished;  // the builder numbers once: a second call gives the same
  // The archive's own dictionary, written as it is laid out: each key, then its value. Nothing is
  // numbered before it: what the encoding kept so far is numbered as it is placed here.
  detail::BinaryPropertyListBuilder& out = r.out;
  const auto archive = out.beginDictionary(4);
  out.setKey(archive, 0, out.text("$archiver"));
  out.setValue(archive, 0, out.text("NSKeyedArchiver"));
  out.setKey(archive, 1, out.text("$version"));
  out.setValue(archive, 1, out.integer(kArchiveVersion));
  out.setKey(archive, 2, out.text("$top"));
  out.setValue(archive, 2, r.writeRecord(0));
  out.setKey(archive, 3, out.text("$objects"));
  const auto objects = out.beginArray();
  for (const Records::ArchivedObject& object : r.objects) {
    const size_t reference = r.writeObject(object);
    out.push(reference);
  }
  out.endArray(objects);
  out.setValue(archive, 3, objects.index);
  out.endDictionary(archive, 4);
  r.finished = std::make_shared<Data>(out.finishBytes());
  Records::lastSizes() = Records::Sizes{out.objectCount(), out.byteCount(),
                                        std::max<size_t>(8, r.recordCount > Records::kRootRecord ? r.records[Records::kRootRecord].size() : 0)};
  return r.finished;
}

}  // namespace platform
