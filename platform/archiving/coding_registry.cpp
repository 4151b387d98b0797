// The coding class registry (class names, superclasses and factories that decoding
// instantiates through), the coding keys, and the `Coder` interface's do-nothing defaults. The
// archiver is in keyed_archiver.cpp, the unarchiver in keyed_unarchiver.cpp.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/archiving/keyed_archive_internal.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/base/mutex.h"

namespace platform {

using keyed::ClassRecord;

namespace {

// Holds one process-wide table from class name to superclass and factory, filled with the built-in
// value classes on first use and extended through CodingRegistry. Lookups take the lock shared and
// registrations take it exclusively. Each registration also advances a generation number, which
// lets the archiver keep class descriptions it has built and rebuild one only when its stamp is
// out of date. Coding keys are independent of the table: they draw their numbers from a separate
// counter.
class Registry {
 public:
  // Built on first call, so a class registered from another file's static initializer still finds
  // a constructed table.
  static Registry& shared() {
    static Registry registry;
    return registry;
  }

  void add(const std::string& name, const std::string& superclass, CodingRegistry::Factory factory,
           CodingRegistry::NullResult nullResult) {
    platform::MutexLock lock(mutex_);
    classes_[name] = ClassRecord{superclass, std::move(factory), nullResult};
    // Advanced while the lock is still held: a reader that sees the new number and then locks
    // waits for this change. A description built from the new table but stamped with the old
    // number is merely rebuilt later.
    generation_.fetch_add(1, std::memory_order_release);
  }

  // Changes whenever a class is added or replaced.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  bool contains(std::string_view name) const {
    platform::SharedLock lock(mutex_);
    return classes_.find(name) != classes_.end();
  }

  // Whether `name` is `ancestor` or derives from it, walked under one lock without copying records.
  bool derives(std::string_view name, std::string_view ancestor, size_t maxSteps) const {
    platform::SharedLock lock(mutex_);
    // Views the table's own strings after the first step, so it is valid only while the lock is
    // held; a replacement overwrites the record it points into.
    std::string_view current = name;
    for (size_t step = 0; step < maxSteps && !current.empty(); ++step) {
      // Compared before the lookup, so an unregistered name still derives from itself. Unlike
      // hierarchy(), an unregistered name is not taken to derive from NSObject.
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
    platform::SharedLock lock(mutex_);
    std::string_view current = name;
    while (chain.size() < maxSteps) {
      auto it = classes_.find(current);
      if (it == classes_.end()) {
        // A chain that breaks off at an unregistered superclass still ends in the root: Foo
        // registered under an unknown Bar gives Foo, Bar, NSObject.
        if (current != "NSObject") chain.emplace_back("NSObject");
        break;
      }
      if (it->second.superclass.empty()) break;
      current = it->second.superclass;
      chain.emplace_back(current);
    }
    return chain;
  }

  // Returns a copy, so the caller can run the factory after the lock is released, even if the
  // class is replaced meanwhile.
  std::optional<ClassRecord> find(const std::string& name) const {
    platform::SharedLock lock(mutex_);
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
    // No lock or generation step is needed: nobody else can reach the table during construction.
    // The null factory marks a built-in class.
    for (const auto& [name, superclass] : builtIns) classes_[name] = ClassRecord{superclass, nullptr};
  }

  mutable platform::SharedMutex mutex_;
  // Guarded by mutex_. The transparent comparator lets string_view lookups work without building a
  // string.
  std::map<std::string, ClassRecord, std::less<>> classes_;
  std::atomic<uint64_t> generation_{0};
};

// Bounds the walk up a hierarchy, so a registration loop cannot hang a lookup.
constexpr size_t kMaxHierarchy = 64;

// The next key number. Numbers are dense and never handed back, and archivers index a table by
// them, so keys are best made once and kept, not created per call.
std::atomic<uint32_t> codingKeyCount{0};

}  // namespace

namespace keyed {

std::optional<ClassRecord> registeredClass(const std::string& name) { return Registry::shared().find(name); }

uint64_t registryGeneration() { return Registry::shared().generation(); }

const std::vector<std::string>& propertyListClasses() {
  static const std::vector<std::string> classes = {"NSString", "NSNumber", "NSData", "NSDate",
                                                   "NSArray",  "NSDictionary", "NSSet", "NSNull"};
  return classes;
}

}  // namespace keyed

// --- CodingRegistry -------------------------------------------------------------------------------

void CodingRegistry::registerClass(const std::string& name, const std::string& superclass, Factory factory,
                                   NullResult nullResult) {
  // An empty superclass is stored as NSObject, because an empty one ends the walk up the
  // hierarchy.
  Registry::shared().add(name, superclass.empty() ? "NSObject" : superclass, std::move(factory), nullResult);
}

bool CodingRegistry::isRegistered(const std::string& name) { return Registry::shared().contains(name); }

std::vector<std::string> CodingRegistry::classHierarchy(const std::string& name) {
  return Registry::shared().hierarchy(name, kMaxHierarchy);
}

// Also true when both names are equal.
bool CodingRegistry::isSubclass(const std::string& name, const std::string& ancestor) {
  return Registry::shared().derives(name, ancestor, kMaxHierarchy);
}
// --- CodingKey ------------------------------------------------------------------------------------

CodingKey::CodingKey(std::string_view key) : text_(key) {
  // Escapes first, then encodes: "$class" becomes "$$class", 7 bytes, so the marker is 0x57 and
  // storedAt_ is 1. The hash covers the escaped text without the marker.
  const keyed::EncodedText stored(keyed::escapeKey(key));
  stored_ = stored.bytes;
  storedAt_ = stored.at;
  storedHash_ = stored.hash;
  leaf_ = stored.leaf;
  // Relaxed order is enough, since only the uniqueness of the number matters.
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
// Asking this first is how a caller tells an absent key from a stored false or zero, which the
// decode defaults below also return.
bool Coder::containsValueForKey(std::string_view) const { return false; }
bool Coder::containsObjectForKey(std::string_view) const { return false; }
Id Coder::decodeObject(std::string_view) const { return nullptr; }
Id Coder::decodeObjectOfClasses(const std::vector<std::string>&, std::string_view) const { return nullptr; }
Id Coder::decodeObjectOfClassesOrNull(const std::vector<std::string>& classNames, std::string_view key) const {
  // Forwards, so a coder that overrides only decodeObjectOfClasses answers here too.
  return decodeObjectOfClasses(classNames, key);
}
Ref<Array> Coder::decodeArrayOfObjectsOfClassesOrNull(const std::vector<std::string>&, std::string_view,
                                                      size_t* dropped) const {
  // Set even though nothing is decoded, so the caller never reads an unset count; null means the
  // count is not wanted.
  if (dropped != nullptr) *dropped = 0;
  return nullptr;
}
bool Coder::decodeBool(std::string_view) const { return false; }
int32_t Coder::decodeInt32(std::string_view) const { return 0; }
int64_t Coder::decodeInt64(std::string_view) const { return 0; }
float Coder::decodeFloat(std::string_view) const { return 0; }
double Coder::decodeDouble(std::string_view) const { return 0; }

void Coder::failWithError(Ref<Error> error) const {
  // The first error wins, so later failures that follow from it do not hide the cause. Once it is
  // set, the archiver hands out UID 0 for further objects and encodedData returns null.
  if (!error_) error_ = std::move(error);
}

}  // namespace platform
