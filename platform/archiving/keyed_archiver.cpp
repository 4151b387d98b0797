// Keyed archiver and unarchiver over the platform's property lists, and the coding class
// registry. The archive layout is documented in keyed_archiver.h.
#include "platform/archiving/keyed_archiver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <typeinfo>
#include <deque>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "platform/core/bplist_reader.h"
#include "platform/core/bplist_writer.h"
#include "platform/core/property_list.h"
#include "platform/url/url.h"

namespace platform {

namespace {

constexpr const char* kUidKey = "CF$UID";
constexpr const char* kClassKey = "$class";
constexpr long long kArchiveVersion = 100000;

// Coded keys starting with "$" would collide with the format's own keys ("$class").
std::string escapeKey(std::string_view key) {
  std::string out;
  if (!key.empty() && key.front() == '$') out.push_back('$');
  out.append(key);
  return out;
}

// --- Registry -----------------------------------------------------------------------------------

struct ClassRecord {
  std::string superclass;
  CodingRegistry::Factory factory;  // null for the built-in value classes
  CodingRegistry::NullResult nullResult = CodingRegistry::NullResult::Fails;
};

class Registry {
 public:
  static Registry& shared() {
    static Registry registry;
    return registry;
  }

  void add(const std::string& name, const std::string& superclass, CodingRegistry::Factory factory,
           CodingRegistry::NullResult nullResult) {
    std::unique_lock lock(mutex_);
    classes_[name] = ClassRecord{superclass, std::move(factory), nullResult};
    generation_.fetch_add(1, std::memory_order_release);
  }

  // Changes whenever a class is added or replaced.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  bool contains(std::string_view name) const {
    std::shared_lock lock(mutex_);
    return classes_.find(name) != classes_.end();
  }

  // Whether `name` is `ancestor` or derives from it, walked under one lock without copying records.
  bool derives(std::string_view name, std::string_view ancestor, size_t maxSteps) const {
    std::shared_lock lock(mutex_);
    std::string_view current = name;
    for (size_t step = 0; step < maxSteps && !current.empty(); ++step) {
      if (current == ancestor) return true;
      auto it = classes_.find(current);
      if (it == classes_.end()) return false;
      current = it->second.superclass;
    }
    return false;
  }

  // `name`, its superclass, ..., "NSObject" (at most `maxSteps` names), walked under one lock
  // without copying records; just `name` and "NSObject" when unknown.
  std::vector<std::string> hierarchy(const std::string& name, size_t maxSteps) const {
    std::vector<std::string> chain{name};
    std::shared_lock lock(mutex_);
    std::string_view current = name;
    while (chain.size() < maxSteps) {
      auto it = classes_.find(current);
      if (it == classes_.end()) {
        if (current != "NSObject") chain.emplace_back("NSObject");
        break;
      }
      if (it->second.superclass.empty()) break;
      current = it->second.superclass;
      chain.emplace_back(current);
    }
    return chain;
  }

  std::optional<ClassRecord> find(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = classes_.find(name);
    if (it == classes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  Registry() {
    const std::pair<const char*, const char*> builtIns[] = {
        {"NSObject", ""},
        {"NSString", "NSObject"},
        {"NSMutableString", "NSString"},
        {"NSValue", "NSObject"},
        {"NSNumber", "NSValue"},
        {"NSData", "NSObject"},
        {"NSMutableData", "NSData"},
        {"NSDate", "NSObject"},
        {"NSNull", "NSObject"},
        {"NSArray", "NSObject"},
        {"NSMutableArray", "NSArray"},
        {"NSDictionary", "NSObject"},
        {"NSMutableDictionary", "NSDictionary"},
        {"NSSet", "NSObject"},
        {"NSMutableSet", "NSSet"},
        {"NSError", "NSObject"},
        {"NSURL", "NSObject"},
    };
    for (const auto& [name, superclass] : builtIns) classes_[name] = ClassRecord{superclass, nullptr};
  }

  mutable std::shared_mutex mutex_;
  std::map<std::string, ClassRecord, std::less<>> classes_;
  std::atomic<uint64_t> generation_{0};
};

// Bounds the walk up a hierarchy, so a registration loop cannot hang a lookup.
constexpr size_t kMaxHierarchy = 64;

// The classes whose values a property list can hold: always acceptable inside a decoded
// platform collection, in addition to what the caller allowed.
const std::vector<std::string>& propertyListClasses() {
  static const std::vector<std::string> classes = {"NSString", "NSNumber", "NSData", "NSDate",
                                                   "NSArray",  "NSDictionary", "NSSet", "NSNull"};
  return classes;
}

}  // namespace

// --- CodingRegistry -------------------------------------------------------------------------------

void CodingRegistry::registerClass(const std::string& name, const std::string& superclass, Factory factory,
                                   NullResult nullResult) {
  Registry::shared().add(name, superclass.empty() ? "NSObject" : superclass, std::move(factory), nullResult);
}

bool CodingRegistry::isRegistered(const std::string& name) { return Registry::shared().contains(name); }

std::vector<std::string> CodingRegistry::classHierarchy(const std::string& name) {
  return Registry::shared().hierarchy(name, kMaxHierarchy);
}

bool CodingRegistry::isSubclass(const std::string& name, const std::string& ancestor) {
  return Registry::shared().derives(name, ancestor, kMaxHierarchy);
}

// --- Constant texts ---------------------------------------------------------------------------------

namespace {

// A text the archiver writes again and again (a constant key, a class name), with its hash and its
// text leaf worked out once, so that it is kept in an archive without being hashed or copied.
struct EncodedText {
  explicit EncodedText(std::string_view text) {
    // The text leaf's marker: the count in its low nibble, or 0xF and the count as an integer (one
    // byte up to 255 characters); longer texts are kept as text.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (text.size() < 15) {
      bytes.push_back(static_cast<char>(0x50 | text.size()));
    } else if (text.size() <= 0xFF) {
      bytes += "\x5F\x10";
      bytes.push_back(static_cast<char>(text.size()));
    }
    at = bytes.size();
    bytes += text;
    hash = detail::hashBytes(text);
    leaf = ascii && at > 0;
  }
  EncodedText(const EncodedText&) = delete;
  EncodedText& operator=(const EncodedText&) = delete;

  [[nodiscard]] std::string_view text() const { return std::string_view(bytes).substr(at); }
  // Its text leaf, or empty when it is not ASCII or too long.
  [[nodiscard]] std::string_view encoded() const { return leaf ? std::string_view(bytes) : std::string_view(); }

  std::string bytes;  // the marker, then the text
  size_t at = 0;
  size_t hash = 0;
  bool leaf = false;
};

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
  thread_local std::vector<std::pair<std::string, std::shared_ptr<const ClassDescription>>> recent;
  const uint64_t current = Registry::shared().generation();
  for (const auto& [known, description] : recent) {
    if (known == name && description->generation == current) return description;
  }
  std::shared_ptr<const ClassDescription> found = sharedClassDescription(name, current);
  if (recent.size() >= kRecent) recent.erase(recent.begin());
  recent.emplace_back(name, found);
  return found;
}

std::shared_ptr<const ClassDescription> sharedClassDescription(const std::string& name, uint64_t generation) {
  static std::shared_mutex mutex;
  static auto* const known = new std::unordered_map<std::string, std::shared_ptr<const ClassDescription>>();
  {
    std::shared_lock lock(mutex);
    auto found = known->find(name);
    if (found != known->end() && found->second->generation == generation) return found->second;
  }
  auto made = std::make_shared<ClassDescription>();
  made->generation = generation;
  for (const std::string& cls : CodingRegistry::classHierarchy(name)) made->chain.emplace_back(cls);
  std::unique_lock lock(mutex);
  (*known)[name] = made;
  return made;
}

std::atomic<uint32_t> codingKeyCount{0};

}  // namespace

// --- CodingKey ------------------------------------------------------------------------------------

CodingKey::CodingKey(std::string_view key) : text_(key) {
  const EncodedText stored(escapeKey(key));
  stored_ = stored.bytes;
  storedAt_ = stored.at;
  storedHash_ = stored.hash;
  leaf_ = stored.leaf;
  id_ = codingKeyCount.fetch_add(1, std::memory_order_relaxed);
}

uint32_t CodingKey::count() { return codingKeyCount.load(std::memory_order_acquire); }

// --- Coder ----------------------------------------------------------------------------------------

void Coder::encodeObject(const Id&, std::string_view) {}
void Coder::encodeBool(bool, std::string_view) {}
void Coder::encodeInt32(int32_t, std::string_view) {}
void Coder::encodeInt64(int64_t, std::string_view) {}
void Coder::encodeFloat(float, std::string_view) {}
void Coder::encodeDouble(double, std::string_view) {}
bool Coder::containsValueForKey(std::string_view) const { return false; }
bool Coder::containsObjectForKey(std::string_view) const { return false; }
Id Coder::decodeObject(std::string_view) const { return nullptr; }
Id Coder::decodeObjectOfClasses(const std::vector<std::string>&, std::string_view) const { return nullptr; }
Id Coder::decodeObjectOfClassesOrNull(const std::vector<std::string>& classNames, std::string_view key) const {
  return decodeObjectOfClasses(classNames, key);
}
Ref<Array> Coder::decodeArrayOfObjectsOfClassesOrNull(const std::vector<std::string>&, std::string_view,
                                                      size_t* dropped) const {
  if (dropped != nullptr) *dropped = 0;
  return nullptr;
}
bool Coder::decodeBool(std::string_view) const { return false; }
int32_t Coder::decodeInt32(std::string_view) const { return 0; }
int64_t Coder::decodeInt64(std::string_view) const { return 0; }
float Coder::decodeFloat(std::string_view) const { return 0; }
double Coder::decodeDouble(std::string_view) const { return 0; }

void Coder::failWithError(Ref<Error> error) const {
  if (!error_) error_ = std::move(error);
}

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
    const std::type_info* type = nullptr;
    Shape shape = Shape::Other;
    std::ptrdiff_t codingAt = 0;  // Coding: where its `Coding` part is, from its `Object` part
  };

  // The shape of `object`'s class, found once per class and thread: a cast that fails walks the
  // whole hierarchy of a model class. (Distinct classes never share a type_info object; one class
  // seen through two of them is only found twice.)
  static ClassShape shapeOf(const Object& object) {
    static constexpr size_t kKept = 64;  // classes kept per thread; others are found each time
    thread_local std::vector<ClassShape> shapes;
    const std::type_info& type = typeid(object);
    for (const ClassShape& known : shapes) {
      if (known.type == &type) return known;
    }
    ClassShape made{&type, Shape::Other, 0};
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
    if (shapes.size() < kKept) shapes.push_back(made);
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
    thread_local Sizes sizes;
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
    thread_local std::unique_ptr<Records> spare;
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

// --- KeyedUnarchiver ------------------------------------------------------------------------------

// A number stored inline, in `Number`'s parts.
struct KeyedUnarchiver::Scalar {
  detail::BinaryPropertyListView::NumberParts parts;

  [[nodiscard]] bool boolValue() const {
    switch (parts.kind) {
      case Number::Kind::Bool:
      case Number::Kind::Signed: return parts.s != 0;
      case Number::Kind::Unsigned: return parts.u != 0;
      case Number::Kind::Double: return parts.d != 0.0;
    }
    return false;
  }
  [[nodiscard]] int64_t int64Value() const { return Number::longLongValueOf(parts.kind, parts.s, parts.u, parts.d); }
  [[nodiscard]] double doubleValue() const { return Number::doubleValueOf(parts.kind, parts.s, parts.u, parts.d); }
};

// The index of a large record's keys by key hash. Immutable once made, and shared by the records
// whose keys are the same texts in the same order (the records of one class written by the same
// code mostly are): such a record compares its keys with the index's instead of hashing them.
struct KeyedUnarchiver::KeyIndex {
  std::string text;                    // the keys' texts one after another (ASCII keys only)
  std::vector<std::string_view> keys;  // each entry's key as UTF-8
  // The keys as the record wrote them (marker, count, characters) one after another, and each
  // one's length: kept indexes only, which the next records' keys are compared with as written.
  std::string encoded;
  std::vector<uint32_t> lengths;
  std::vector<uint32_t> slots;         // entry + 1 by key hash; 0 empty
  std::vector<uint8_t> shadowed;       // entries whose key a later entry repeats
  // Two bits of each key's quick signature: a key with either bit clear is not in the record.
  // Most keys a class asks a record for and do not find (fields it left out) are answered here,
  // without hashing the key and probing the slots.
  std::array<uint64_t, 64> present{};

  static uint64_t signature(std::string_view key) {
    uint64_t head = 0;
    uint64_t tail = 0;
    if (key.size() >= 8) {
      std::memcpy(&head, key.data(), 8);
      std::memcpy(&tail, key.data() + key.size() - 8, 8);
    } else {
      for (const char c : key) head = (head << 8) | static_cast<unsigned char>(c);
    }
    return (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ key.size()) * 0xBF58476D1CE4E5B9ull;
  }
  void addSignature(std::string_view key) {
    const uint64_t s = signature(key);
    present[(s >> 58) & 63] |= uint64_t{1} << ((s >> 52) & 63);
    present[(s >> 46) & 63] |= uint64_t{1} << ((s >> 40) & 63);
  }
  [[nodiscard]] bool mayHold(std::string_view key) const {
    const uint64_t s = signature(key);
    return ((present[(s >> 58) & 63] >> ((s >> 52) & 63)) & 1) != 0 &&
           ((present[(s >> 46) & 63] >> ((s >> 40) & 63)) & 1) != 0;
  }

  // The entry holding `key` (the last of equal keys), by its hash.
  [[nodiscard]] std::optional<size_t> find(std::string_view key) const {
    if (!mayHold(key)) return std::nullopt;
    const size_t mask = slots.size() - 1;
    for (size_t at = detail::hashBytes(key) & mask;; at = (at + 1) & mask) {
      const uint32_t slot = slots[at];
      if (slot == 0) return std::nullopt;
      const std::string_view candidate = keys[slot - 1];
      if (candidate.size() == key.size() && (key.empty() || std::memcmp(candidate.data(), key.data(), key.size()) == 0)) {
        return slot - 1;
      }
    }
  }

  // What `find` answered for each coding key asked so far, by the key's number: 0 not asked yet,
  // 1 not in the record, else the entry + 2. The keys never change, so neither do the answers:
  // the records sharing the index find a coding key with one load instead of comparing texts.
  // Made the first time a coding key is asked for, with room for the keys made by then and more;
  // a key made later than that room allows is looked up by its text.
  static constexpr size_t kMoreCodingKeys = 1024;
  mutable std::atomic<std::atomic<uint32_t>*> byCodingKey{nullptr};
  mutable std::atomic<size_t> byCodingKeyCount{0};

  KeyIndex() = default;
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;
  ~KeyIndex() { delete[] byCodingKey.load(std::memory_order_relaxed); }

  // The answers by key number and how many keys they have room for (0 while the table's maker
  // has not yet told its size: the keys then read as too new).
  [[nodiscard]] std::atomic<uint32_t>* answers(size_t& room) const {
    std::atomic<uint32_t>* table = byCodingKey.load(std::memory_order_acquire);
    if (table == nullptr) {
      const size_t count = CodingKey::count() + kMoreCodingKeys;
      auto* made = new std::atomic<uint32_t>[count]();
      if (byCodingKey.compare_exchange_strong(table, made, std::memory_order_acq_rel)) {
        byCodingKeyCount.store(count, std::memory_order_release);
        table = made;
      } else {
        delete[] made;  // another thread was first; `table` is its table
      }
    }
    room = byCodingKeyCount.load(std::memory_order_acquire);  // read after the table
    return table;
  }
};

// An object being decoded: the dictionary of its coded keys, looked up in place. Small ones are
// searched entry by entry; larger ones get an index by key hash the first time a key is asked
// for.
struct KeyedUnarchiver::Frame {
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t dictionary = kNone;  // none: no keys (a UID where a dictionary belongs)
  detail::BinaryPropertyListView::Item item;
  std::shared_ptr<const KeyIndex> index;  // once indexed
  size_t next = 0;                        // the entry after the last one found: keys are mostly
                                          // read in the order they were written
  // The index's answers by coding key (`KeyIndex::answers`), once a coding key is asked for.
  std::atomic<uint32_t>* answers = nullptr;
  size_t answersRoom = 0;
};

struct KeyedUnarchiver::Archive {
  static constexpr size_t kIndexFrom = 8;  // entries from which a frame is indexed

  std::string bytes;  // the archive's bytes, unless read where the caller keeps them
  detail::BinaryPropertyListView view;
  detail::BinaryPropertyListView::Item objects;  // "$objects"
  std::vector<Frame> frames;
  std::vector<Id> decoded;             // by UID
  std::vector<uint8_t> inProgress;     // by UID
  size_t depth = 0;
  std::vector<std::unique_ptr<std::string>> convertedKeys;  // keys that are not ASCII, as UTF-8

  using Item = detail::BinaryPropertyListView::Item;
  using Type = detail::BinaryPropertyListView::Type;

  [[nodiscard]] std::string_view keyText(uint64_t ref) {
    const Item key = view.item(ref);
    std::string_view text;
    if (view.asciiText(key, text)) return text;
    convertedKeys.push_back(std::make_unique<std::string>(view.text(key)));
    return *convertedKeys.back();
  }

  // Text equal to `wanted`, as the platform compares dictionary keys (by their UTF-8).
  [[nodiscard]] bool textEquals(const Item& item, std::string_view wanted) const {
    std::string_view text;
    if (view.asciiText(item, text)) return text == wanted;
    return detail::BinaryPropertyListView::isText(item) && view.text(item) == wanted;
  }

  // The value stored under `key` in `dictionary` (the last of equal keys, as a platform
  // dictionary built from the entries keeps it).
  [[nodiscard]] std::optional<uint64_t> lookup(const Item& dictionary, std::string_view key) const {
    std::optional<uint64_t> found;
    for (uint64_t i = 0; i < dictionary.count; ++i) {
      if (textEquals(view.item(view.member(dictionary, i)), key)) found = view.member(dictionary, dictionary.count + i);
    }
    return found;
  }

  // Indexes recently made on this thread, for the next records with the same keys. Only indexes
  // of ASCII keys are kept, and only of records up to kKeptIndexKeys keys.
  static constexpr size_t kKeptIndexes = 4;
  static constexpr size_t kKeptIndexKeys = 1024;
  struct KeptIndexes {
    std::array<std::shared_ptr<const KeyIndex>, kKeptIndexes> indexes;
    size_t replace = 0;  // the one the next new index takes the place of
  };
  static KeptIndexes& keptIndexes() {
    thread_local KeptIndexes kept;
    return kept;
  }

  // Whether the record's keys are `index`'s keys, text by text.
  [[nodiscard]] bool sameKeys(const Item& record, const KeyIndex& index) const {
    return index.keys.size() == record.count &&
           view.membersWrittenAs(record, index.encoded, index.lengths.data(), index.lengths.size());
  }

  void index(Frame& frame) {
    const size_t count = static_cast<size_t>(frame.item.count);
    KeptIndexes& kept = keptIndexes();
    for (const auto& candidate : kept.indexes) {
      if (candidate && sameKeys(frame.item, *candidate)) {
        frame.index = candidate;
        return;
      }
    }
    auto made = std::make_shared<KeyIndex>();
    KeyIndex& index = *made;
    index.keys.resize(count);
    bool ascii = true;
    for (size_t i = 0; i < count; ++i) {
      index.keys[i] = keyText(view.member(frame.item, i));
      ascii = ascii && view.textBytesEqual(view.item(view.member(frame.item, i)), index.keys[i]);
    }
    bool keep = ascii && count <= kKeptIndexKeys;
    if (keep) {
      // The index outlives this archive: its keys move into its own text.
      size_t length = 0;
      for (const std::string_view key : index.keys) length += key.size();
      index.text.reserve(length);
      for (const std::string_view key : index.keys) index.text.append(key);
      size_t at = 0;
      for (std::string_view& key : index.keys) {
        key = std::string_view(index.text).substr(at, key.size());
        at += key.size();
      }
      index.lengths.resize(count);
      for (size_t i = 0; i < count; ++i) {
        const uint64_t ref = view.member(frame.item, i);
        const std::string_view written = view.encodedText(ref, view.item(ref));
        keep = keep && !written.empty();
        index.encoded.append(written);
        index.lengths[i] = static_cast<uint32_t>(written.size());
      }
    }
    index.shadowed.assign(count, 0);
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    index.slots.assign(size, 0);
    const size_t mask = size - 1;
    for (size_t i = 0; i < count; ++i) {
      const std::string_view key = index.keys[i];
      index.addSignature(key);
      for (size_t at = detail::hashBytes(key) & mask;; at = (at + 1) & mask) {
        uint32_t& slot = index.slots[at];
        if (slot == 0 || index.keys[slot - 1] == key) {
          if (slot != 0) index.shadowed[slot - 1] = 1;
          slot = static_cast<uint32_t>(i + 1);  // a later equal key wins
          break;
        }
      }
    }
    frame.index = made;
    if (keep) {
      kept.indexes[kept.replace] = std::move(made);
      kept.replace = (kept.replace + 1) % kKeptIndexes;
    }
  }

  // Two keys alike, compared in line (the library's comparison is a call and then another).
  static bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

  [[nodiscard]] std::optional<uint64_t> lookup(Frame& frame, std::string_view key) {
    if (frame.dictionary == Frame::kNone) return std::nullopt;
    if (frame.item.count < kIndexFrom) return lookup(frame.item, key);
    if (!frame.index) index(frame);
    const KeyIndex& index = *frame.index;
    if (frame.next < index.keys.size() && sameText(index.keys[frame.next], key) && index.shadowed[frame.next] == 0) {
      return view.member(frame.item, frame.item.count + frame.next++);
    }
    // The key found last, asked again (whether it holds an object, then its value).
    if (frame.next > 0 && sameText(index.keys[frame.next - 1], key) && index.shadowed[frame.next - 1] == 0) {
      return view.member(frame.item, frame.item.count + frame.next - 1);
    }
    const std::optional<size_t> found = index.find(key);
    if (!found) return std::nullopt;
    frame.next = *found + 1;
    return view.member(frame.item, frame.item.count + *found);
  }

  // The same by a coding key: where the key is in records of these keys is remembered by the
  // index, so a record sharing it finds the key with one load.
  // (kNoEntry for none.)
  [[nodiscard]] uint64_t lookup(Frame& frame, const CodingKey& key) {
    if (frame.dictionary == Frame::kNone) return kNoEntry;
    if (frame.item.count < kIndexFrom) return lookup(frame.item, key.stored()).value_or(kNoEntry);
    if (frame.answers == nullptr) {
      if (!frame.index) index(frame);
      frame.answers = frame.index->answers(frame.answersRoom);
    }
    if (key.id() >= frame.answersRoom) return lookup(frame, key.stored()).value_or(kNoEntry);
    std::atomic<uint32_t>& known = frame.answers[key.id()];
    uint32_t at = known.load(std::memory_order_relaxed);
    if (at == 0) {
      const std::optional<size_t> found = frame.index->find(key.stored());
      at = found ? static_cast<uint32_t>(*found + 2) : 1;
      known.store(at, std::memory_order_relaxed);
    }
    if (at == 1) return kNoEntry;
    frame.next = at - 1;
    // The index's entries are the record's: its item, checked, holds their values.
    return view.valueOf(frame.item, at - 2);
  }

  // The UID a value holds: a UID, or the dictionary {"CF$UID": n} that spells one.
  [[nodiscard]] std::optional<size_t> uidOf(uint64_t ref) const {
    const Item value = view.item(ref);
    if (value.type == Type::Uid) {
      const uint64_t uid = view.uid(value);
      if (uid > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;  // read as a negative integer
      return static_cast<size_t>(uid);
    }
    if (value.type != Type::Dictionary || value.count != 1) return std::nullopt;
    if (!textEquals(view.item(view.member(value, 0)), kUidKey)) return std::nullopt;
    const Item number = view.item(view.member(value, 1));
    if (number.type != Type::Integer) return std::nullopt;
    const auto parts = view.number(number);
    if (parts.kind == Number::Kind::Unsigned) return static_cast<size_t>(parts.u);
    if (parts.s < 0) return std::nullopt;
    return static_cast<size_t>(parts.s);
  }

  [[nodiscard]] uint64_t objectRef(size_t uid) const { return view.member(objects, uid); }

  [[nodiscard]] Frame frameOf(uint64_t ref) const {
    Frame frame;
    const Item item = view.item(ref);
    if (item.type == Type::Dictionary) {
      frame.dictionary = ref;
      frame.item = item;
    }
    return frame;
  }

  // The name an object record's "$class" names; "" when it has none.
  [[nodiscard]] std::string className(const Item& record) const { return classNamed(lookup(record, kClassKey)); }
  [[nodiscard]] std::string className(Frame& record) { return classNamed(lookup(record, kClassKey)); }

  [[nodiscard]] std::string classNamed(std::optional<uint64_t> classValue) const {
    const std::optional<size_t> classRef = classValue ? uidOf(*classValue) : std::nullopt;
    if (!classRef || *classRef >= objects.count) return {};
    const Item classRecord = view.item(objectRef(*classRef));
    if (classRecord.type != Type::Dictionary) return {};
    const std::optional<uint64_t> name = lookup(classRecord, "$classname");
    if (!name) return {};
    const Item nameItem = view.item(*name);
    if (!detail::BinaryPropertyListView::isText(nameItem)) return {};
    return view.text(nameItem);
  }
};

KeyedUnarchiver::KeyedUnarchiver(const Data& data) : KeyedUnarchiver(data, false) {}

KeyedUnarchiver::KeyedUnarchiver(const Data& data, bool inPlace) : archive_(std::make_unique<Archive>()) {
  Archive& a = *archive_;
  const auto& bytes = data.bytes();
  std::string_view binary(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!inPlace) {
    a.bytes.assign(binary);
    binary = a.bytes;
  }
  auto corrupt = [&] {
    a.objects = {};
    a.frames.clear();
    fail(kCoderReadCorruptError, "The data couldn’t be read because it isn’t in the keyed archive format.");
  };
  if (binary.size() < 8 || binary.compare(0, 8, "bplist00") != 0) {
    // An XML archive is read as the binary list it writes as (its {"CF$UID": n} dictionaries
    // become UIDs), so that one reader serves both.
    Id plist = PropertyListSerialization::propertyListWithData(data, PropertyListSerialization::kImmutable);
    Ref<Data> converted = plist ? PropertyListSerialization::dataWithPropertyList(plist, PropertyListSerialization::Format::Binary)
                                : nullptr;
    if (!converted) {
      corrupt();
      return;
    }
    a.bytes.assign(reinterpret_cast<const char*>(converted->bytes().data()), converted->bytes().size());
    binary = a.bytes;
  }
  std::string why;
  if (binary.size() > std::numeric_limits<uint32_t>::max() ||
      !a.view.open(binary, PropertyListSerialization::kMaxDepth, why)) {
    corrupt();
    return;
  }
  using Type = detail::BinaryPropertyListView::Type;
  const auto root = a.view.item(a.view.top());
  if (root.type != Type::Dictionary) {
    corrupt();
    return;
  }
  const std::optional<uint64_t> archiver = a.lookup(root, "$archiver");
  const std::optional<uint64_t> objects = a.lookup(root, "$objects");
  const std::optional<uint64_t> top = a.lookup(root, "$top");
  if (!archiver || !a.textEquals(a.view.item(*archiver), "NSKeyedArchiver") || !objects || !top) {
    corrupt();
    return;
  }
  const auto objectsItem = a.view.item(*objects);
  const auto topItem = a.view.item(*top);
  if (objectsItem.type != Type::Array || (topItem.type != Type::Dictionary && topItem.type != Type::Uid)) {
    corrupt();
    return;
  }
  a.objects = objectsItem;
  a.decoded.resize(static_cast<size_t>(objectsItem.count));
  a.inProgress.resize(static_cast<size_t>(objectsItem.count));
  a.frames.push_back(a.frameOf(*top));
}

KeyedUnarchiver::~KeyedUnarchiver() = default;

Id KeyedUnarchiver::unarchivedObjectOfClasses(const std::vector<std::string>& classNames, const Data& data,
                                              Ref<Error>* error) {
  KeyedUnarchiver unarchiver(data, true);  // `data` outlives it
  Id root = unarchiver.decodeObjectOfClasses(classNames, "root");
  if (!root && !unarchiver.error())
    unarchiver.fail(kCoderValueNotFoundError, "The archive has no root object.");
  if (error) *error = unarchiver.error();
  return unarchiver.error() ? nullptr : root;
}

void KeyedUnarchiver::fail(long long code, const std::string& description) const {
  failWithError(Error::withDescription(kCoderErrorDomain, code, description));
}

std::optional<uint64_t> KeyedUnarchiver::entry(std::string_view key) const {
  Archive& a = *archive_;
  if (error_ || a.frames.empty()) return std::nullopt;
  // Only keys starting with "$" are stored escaped: the others are looked up as they are.
  if (key.empty() || key.front() != '$') return a.lookup(a.frames.back(), key);
  return a.lookup(a.frames.back(), escapeKey(key));
}

uint64_t KeyedUnarchiver::codedEntry(const CodingKey& key) const {
  Archive& a = *archive_;
  if (error_ || a.frames.empty()) return kNoEntry;
  return a.lookup(a.frames.back(), key);
}

bool KeyedUnarchiver::scalar(uint64_t ref, Scalar& out) const {
  if (ref == kNoEntry) return false;
  using Type = detail::BinaryPropertyListView::Type;
  const auto item = archive_->view.item(ref);
  if (item.type != Type::Boolean && item.type != Type::Integer && item.type != Type::Real) return false;
  out.parts = archive_->view.number(item);
  return true;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return entry(key).has_value(); }

bool KeyedUnarchiver::containsObjectForKey(std::string_view key) const {
  const std::optional<uint64_t> ref = entry(key);
  return ref && archive_->uidOf(*ref).has_value();
}

bool KeyedUnarchiver::containsValueForKey(const CodingKey& key) const { return codedEntry(key) != kNoEntry; }

bool KeyedUnarchiver::containsObjectForKey(const CodingKey& key) const {
  const uint64_t ref = codedEntry(key);
  return ref != kNoEntry && archive_->uidOf(ref).has_value();
}

Id KeyedUnarchiver::decodeObject(std::string_view key) const {
  const std::optional<uint64_t> reference = entry(key);
  if (!reference) return nullptr;
  if (secure_) {
    fail(kCoderReadCorruptError, "Decoding the object for key \"" + std::string(key) +
                                     "\" needs its allowed classes while secure coding is required.");
    return nullptr;
  }
  return decodeEntry(*reference, nullptr);
}

std::string KeyedUnarchiver::storedClassName(size_t uid) const {
  const Archive& a = *archive_;
  if (uid == 0 || uid >= a.objects.count) return {};
  using Type = detail::BinaryPropertyListView::Type;
  const auto stored = a.view.item(a.objectRef(uid));
  switch (stored.type) {
    case Type::Text:
    case Type::Utf16Text: return "NSString";
    case Type::Boolean:
    case Type::Integer:
    case Type::Real: return "NSNumber";
    case Type::Data: return "NSData";
    case Type::Date: return "NSDate";
    case Type::Dictionary: return a.className(stored);
    default: return {};
  }
}

Id KeyedUnarchiver::decodeObjectOfClassesOrNull(const std::vector<std::string>& classNames,
                                                std::string_view key) const {
  return decodeEntryOrNull(entry(key), classNames);
}

Id KeyedUnarchiver::decodeObjectOfClassesOrNull(const std::vector<std::string>& classNames,
                                                const CodingKey& key) const {
  return decodeEntryOrNull(optionalEntry(codedEntry(key)), classNames);
}

Id KeyedUnarchiver::decodeEntryOrNull(std::optional<uint64_t> reference,
                                      const std::vector<std::string>& classNames) const {
  if (!reference) return nullptr;
  if (secure_) {
    std::optional<size_t> uid = archive_->uidOf(*reference);
    const std::string name = uid ? storedClassName(*uid) : std::string();
    if (!name.empty() && !allowedClass(name, &classNames)) return nullptr;
  }
  return decodeEntry(*reference, secure_ ? &classNames : nullptr);
}

Ref<Array> KeyedUnarchiver::decodeArrayOfObjectsOfClassesOrNull(const std::vector<std::string>& elementClassNames,
                                                                 std::string_view key, size_t* dropped) const {
  return decodeArrayEntryOrNull(entry(key), elementClassNames, dropped);
}

Ref<Array> KeyedUnarchiver::decodeArrayOfObjectsOfClassesOrNull(const std::vector<std::string>& elementClassNames,
                                                                 const CodingKey& key) const {
  return decodeArrayEntryOrNull(optionalEntry(codedEntry(key)), elementClassNames, nullptr);
}

Ref<Array> KeyedUnarchiver::decodeArrayEntryOrNull(std::optional<uint64_t> reference,
                                                   const std::vector<std::string>& elementClassNames,
                                                   size_t* dropped) const {
  if (dropped != nullptr) *dropped = 0;
  if (!reference || error_) return nullptr;
  Archive& a = *archive_;
  const std::optional<size_t> uid = a.uidOf(*reference);
  if (!uid) {
    fail(kCoderReadCorruptError, "The archive holds a value where an object reference belongs.");
    return nullptr;
  }
  const std::string className = storedClassName(*uid);
  if (className != "NSArray" && className != "NSMutableArray") return nullptr;
  const auto fields = a.view.item(a.objectRef(*uid));
  const std::optional<uint64_t> list = a.lookup(fields, "NS.objects");
  const auto references = list ? a.view.item(*list) : detail::BinaryPropertyListView::Item{};
  if (!list || references.type != detail::BinaryPropertyListView::Type::Array) {
    fail(kCoderReadCorruptError, "A collection in the archive has no element list.");
    return nullptr;
  }
  std::vector<Id> kept;
  kept.reserve(static_cast<size_t>(references.count));
  for (uint64_t i = 0; i < references.count; ++i) {
    const uint64_t elementReference = a.view.member(references, i);
    const std::optional<size_t> elementUid = a.uidOf(elementReference);
    if (elementUid) {
      const std::string elementClass = storedClassName(*elementUid);
      if (!elementClass.empty() && !allowedClass(elementClass, &elementClassNames)) {
        if (dropped != nullptr) ++*dropped;
        continue;
      }
    }
    Id element = decodeEntry(elementReference, &elementClassNames);
    if (!element) {
      if (!error_) fail(kCoderReadCorruptError, "A collection in the archive holds nil.");
      return nullptr;
    }
    kept.push_back(std::move(element));
  }
  return std::make_shared<Array>(std::move(kept));
}

Id KeyedUnarchiver::decodeObjectOfClasses(const std::vector<std::string>& classNames, std::string_view key) const {
  const std::optional<uint64_t> reference = entry(key);
  if (!reference) return nullptr;
  return decodeEntry(*reference, secure_ ? &classNames : nullptr);
}

bool KeyedUnarchiver::decodeBool(std::string_view key) const { return boolOf(entry(key).value_or(kNoEntry)); }

bool KeyedUnarchiver::decodeBool(const CodingKey& key) const { return boolOf(codedEntry(key)); }

bool KeyedUnarchiver::boolOf(uint64_t ref) const {
  // A boolean entry (what encodeBool writes) is read from its marker alone.
  if (ref == kNoEntry) return false;
  const auto item = archive_->view.item(ref);
  if (item.type == detail::BinaryPropertyListView::Type::Boolean) return item.marker == 0x09;
  if (item.type != detail::BinaryPropertyListView::Type::Integer && item.type != detail::BinaryPropertyListView::Type::Real) {
    return false;
  }
  return Scalar{archive_->view.number(item)}.boolValue();
}

int32_t KeyedUnarchiver::decodeInt32(std::string_view key) const {
  int64_t value = decodeInt64(key);
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int64_t KeyedUnarchiver::decodeInt64(std::string_view key) const {
  Scalar value;
  return scalar(entry(key).value_or(kNoEntry), value) ? value.int64Value() : 0;
}

int64_t KeyedUnarchiver::decodeInt64(const CodingKey& key) const {
  Scalar value;
  return scalar(codedEntry(key), value) ? value.int64Value() : 0;
}

float KeyedUnarchiver::decodeFloat(std::string_view key) const { return static_cast<float>(decodeDouble(key)); }

double KeyedUnarchiver::decodeDouble(std::string_view key) const {
  Scalar value;
  return scalar(entry(key).value_or(kNoEntry), value) ? value.doubleValue() : 0;
}

bool KeyedUnarchiver::allowedClass(const std::string& className, Allowed allowed) const {
  if (allowed == nullptr) return true;
  // A class allowed by its own name (most are: a text where text is asked for) is known without
  // the registry's lock.
  if (!className.empty() && std::find(allowed->begin(), allowed->end(), className) != allowed->end()) return true;
  return std::any_of(allowed->begin(), allowed->end(),
                     [&](const std::string& name) { return CodingRegistry::isSubclass(className, name); });
}

Id KeyedUnarchiver::decodeEntry(uint64_t reference, Allowed allowed) const {
  std::optional<size_t> uid = archive_->uidOf(reference);
  if (!uid) {
    fail(kCoderReadCorruptError, "The archive holds a value where an object reference belongs.");
    return nullptr;
  }
  return decodeUid(*uid, allowed);
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

Id KeyedUnarchiver::decodeUid(size_t uid, Allowed allowed) const {
  if (error_ || uid == 0) return nullptr;
  Archive& a = *archive_;
  if (uid >= a.objects.count) {
    fail(kCoderReadCorruptError, "The archive refers to object " + std::to_string(uid) + " of " +
                                     std::to_string(a.objects.count) + ".");
    return nullptr;
  }
  using Type = detail::BinaryPropertyListView::Type;
  const uint64_t ref = a.objectRef(uid);
  const auto stored = a.view.item(ref);
  std::string className;
  switch (stored.type) {
    case Type::Text:
    case Type::Utf16Text: className = "NSString"; break;
    case Type::Boolean:
    case Type::Integer:
    case Type::Real: className = "NSNumber"; break;
    case Type::Data: className = "NSData"; break;
    case Type::Date: className = "NSDate"; break;
    default: break;
  }
  if (!className.empty()) {
    if (!allowedClass(className, allowed)) {
      fail(kCoderReadCorruptError, "An object of class " + className + " is not among the allowed classes (" +
                                       joined(*allowed) + ").");
      return nullptr;
    }
    // A value stored once is one object however often it is referred to.
    Id& value = a.decoded[uid];
    if (value) return value;
    switch (stored.type) {
      case Type::Text:
      case Type::Utf16Text: value = str(a.view.text(stored)); break;
      case Type::Data: value = dataOf(a.view.data(stored)); break;
      case Type::Date: value = date(a.view.dateValue(stored)); break;
      default: {
        const auto parts = a.view.number(stored);
        if (stored.type == Type::Boolean) {
          value = boolean(parts.s != 0);
        } else if (stored.type == Type::Real) {
          value = stored.count == 4 ? Number::withFloat(static_cast<float>(parts.d)) : Number::withDouble(parts.d);
        } else if (parts.kind == Number::Kind::Unsigned) {
          value = Number::withUnsignedLongLong(parts.u);
        } else {
          value = Number::withLongLong(parts.s);
        }
      }
    }
    return value;
  }
  // A UID stands where a record belongs: it reads as a dictionary without a class.
  if (stored.type != Type::Dictionary && stored.type != Type::Uid) {
    fail(kCoderReadCorruptError, "Object " + std::to_string(uid) + " of the archive is not an object record.");
    return nullptr;
  }
  return instantiate(uid, ref, allowed);
}

Id KeyedUnarchiver::instantiate(size_t uid, uint64_t fields, Allowed allowed) const {
  Archive& a = *archive_;
  // The record's keys are indexed once, for its class as for the fields its class reads.
  Frame frame = a.frameOf(fields);
  const std::string className = a.className(frame);
  if (className.empty()) {
    fail(kCoderReadCorruptError, "Object " + std::to_string(uid) + " of the archive has no class.");
    return nullptr;
  }
  auto classRecord = Registry::shared().find(className);
  if (!classRecord) {
    fail(kCoderReadCorruptError, "Cannot decode an object of class " + className + ": the class is not registered.");
    return nullptr;
  }
  if (!allowedClass(className, allowed)) {
    fail(kCoderReadCorruptError, "An object of class " + className + " is not among the allowed classes (" +
                                     joined(*allowed) + ").");
    return nullptr;
  }

  if (a.decoded[uid]) return a.decoded[uid];
  if (a.inProgress[uid] != 0) {
    fail(kCoderReadCorruptError, "The archive's object " + std::to_string(uid) + " contains itself.");
    return nullptr;
  }
  if (a.depth >= kMaxDepth) {
    fail(kCoderReadCorruptError, "The archive nests objects deeper than " + std::to_string(kMaxDepth) + ".");
    return nullptr;
  }

  // Restores the decoding state however the object's decoding ends.
  struct Scope {
    Archive& archive;
    size_t uid;
    Scope(Archive& a, size_t u, Frame frame) : archive(a), uid(u) {
      archive.inProgress[uid] = 1;
      ++archive.depth;
      archive.frames.push_back(std::move(frame));
    }
    ~Scope() {
      archive.frames.pop_back();
      --archive.depth;
      archive.inProgress[uid] = 0;
    }
  };

  Id result;
  try {
    Scope scope(a, uid, std::move(frame));
    bool handled = false;
    result = decodeBuiltIn(className, allowed, handled);
    if (!handled) result = classRecord->factory ? classRecord->factory(*this) : nullptr;
  } catch (const Exception& exception) {
    fail(kCoderReadCorruptError, "Decoding an object of class " + className + " failed: " + exception.reason());
    return nullptr;
  }
  if (error_) return nullptr;
  if (!result) {
    if (classRecord->nullResult == CodingRegistry::NullResult::Absent) return nullptr;
    fail(kCoderReadCorruptError, "An object of class " + className + " could not be decoded.");
    return nullptr;
  }
  a.decoded[uid] = result;
  return result;
}

std::vector<Id> KeyedUnarchiver::decodeList(std::optional<uint64_t> list, Allowed allowed) const {
  std::vector<Id> out;
  const Archive& a = *archive_;
  const auto references = list ? a.view.item(*list) : detail::BinaryPropertyListView::Item{};
  if (!list || references.type != detail::BinaryPropertyListView::Type::Array) {
    fail(kCoderReadCorruptError, "A collection in the archive has no element list.");
    return out;
  }
  out.reserve(static_cast<size_t>(references.count));
  for (uint64_t i = 0; i < references.count; ++i) {
    Id element = decodeEntry(a.view.member(references, i), allowed);
    if (!element) {
      if (!error_) fail(kCoderReadCorruptError, "A collection in the archive holds nil.");
      return {};
    }
    out.push_back(std::move(element));
  }
  return out;
}

Id KeyedUnarchiver::decodeBuiltIn(const std::string& className, Allowed allowed, bool& handled) const {
  handled = true;
  // Elements of platform collections may also be any property-list value (the list made only for
  // the classes that have elements).
  std::vector<std::string> widened;
  auto elements = [&]() -> Allowed {
    if (allowed == nullptr) return nullptr;
    if (widened.empty()) {
      widened = *allowed;
      widened.insert(widened.end(), propertyListClasses().begin(), propertyListClasses().end());
    }
    return &widened;
  };
  Archive& a = *archive_;
  using Type = detail::BinaryPropertyListView::Type;
  // A field of the record itself, by its exact (unescaped) key.
  auto field = [&](std::string_view key) { return a.lookup(a.frames.back(), key); };

  if (className == "NSArray" || className == "NSMutableArray") {
    std::vector<Id> items = decodeList(field("NS.objects"), elements());
    if (error_) return nullptr;
    if (className == "NSArray") return std::make_shared<Array>(std::move(items));
    return std::make_shared<MutableArray>(std::move(items));
  }
  if (className == "NSSet" || className == "NSMutableSet") {
    std::vector<Id> items = decodeList(field("NS.objects"), elements());
    if (error_) return nullptr;
    if (className == "NSSet") return std::make_shared<Set>(items);
    return std::make_shared<MutableSet>(items);
  }
  if (className == "NSDictionary" || className == "NSMutableDictionary") {
    std::vector<Id> keys = decodeList(field("NS.keys"), elements());
    std::vector<Id> values = decodeList(field("NS.objects"), elements());
    if (error_) return nullptr;
    if (keys.size() != values.size()) {
      fail(kCoderReadCorruptError, "A dictionary in the archive has " + std::to_string(keys.size()) + " keys but " +
                                       std::to_string(values.size()) + " values.");
      return nullptr;
    }
    Dictionary::Entries entries;
    entries.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) entries.emplace_back(keys[i], values[i]);
    if (className == "NSDictionary") return Dictionary::make(entries);
    return MutableDictionary::make(entries);
  }
  if (className == "NSString" || className == "NSMutableString") {
    const std::optional<uint64_t> ref = field("NS.string");
    const auto item = ref ? a.view.item(*ref) : detail::BinaryPropertyListView::Item{};
    if (!ref || !detail::BinaryPropertyListView::isText(item)) return nullptr;
    if (className == "NSString") return str(a.view.text(item));
    return std::make_shared<MutableString>(a.view.text(item));
  }
  if (className == "NSData" || className == "NSMutableData") {
    const std::optional<uint64_t> ref = field("NS.data");
    const auto item = ref ? a.view.item(*ref) : detail::BinaryPropertyListView::Item{};
    if (!ref || item.type != Type::Data) return nullptr;
    if (className == "NSData") return std::make_shared<Data>(a.view.data(item));
    return std::make_shared<MutableData>(a.view.data(item));
  }
  if (className == "NSDate") {
    const std::optional<uint64_t> ref = field("NS.time");
    const auto item = ref ? a.view.item(*ref) : detail::BinaryPropertyListView::Item{};
    if (!ref || (item.type != Type::Boolean && item.type != Type::Integer && item.type != Type::Real)) return nullptr;
    const Scalar time{a.view.number(item)};
    return Date::withTimeIntervalSinceReferenceDate(time.doubleValue());
  }
  if (className == "NSNull") return null();
  if (className == "NSURL") {
    static const std::vector<std::string> kStrings = {"NSString"};
    static const std::vector<std::string> kURLs = {"NSURL"};
    auto relative = cast<String>(decodeObjectOfClasses(kStrings, "NS.relative"));
    if (!relative) return nullptr;
    auto url = URL::withString(relative->utf8());
    // A URL relative to a base is not resolved here; one that is absolute on its own is kept.
    if (url && !url->scheme() && decodeObjectOfClasses(kURLs, "NS.base")) return nullptr;
    return url;
  }
  if (className == "NSError") {
    static const std::vector<std::string> kStrings = {"NSString"};
    auto domain = cast<String>(decodeObjectOfClasses(kStrings, "NSDomain"));
    const std::optional<uint64_t> userInfoReference = field("NSUserInfo");
    Ref<Dictionary> userInfo;
    if (userInfoReference) {
      userInfo = cast<Dictionary>(decodeEntry(*userInfoReference, elements()));
      if (!userInfo) return nullptr;
    }
    if (!domain) return nullptr;
    return Error::make(domain->utf8(), decodeInt64("NSCode"), userInfo);
  }
  handled = false;
  return nullptr;
}

}  // namespace platform
