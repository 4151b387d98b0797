// Keyed archiver and unarchiver over the platform's property lists, and the coding class
// registry. The archive layout is documented in keyed_archiver.h.
#include "platform/archiving/keyed_archiver.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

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

// The String for a coded key, made once per thread: an object's keys are the same literals every
// time it is archived. Bounded, so that a program archiving ever new keys does not grow it.
Id archivedKey(std::string_view key) {
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  constexpr size_t kMaxCachedKeys = 4096;
  thread_local std::unordered_map<std::string, Id, TextHash, std::equal_to<>> cache;
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  Id made = str(escapeKey(key));
  if (cache.size() < kMaxCachedKeys) cache.emplace(std::string(key), made);
  return made;
}

// Booleans and the commonest integers are immutable values: one instance of each serves every
// scalar entry (entries are stored by value, never uniqued by identity).
Id scalarNumber(int64_t value) {
  static const Id zero = Number::withLongLong(0);
  static const Id one = Number::withLongLong(1);
  if (value == 0) return zero;
  if (value == 1) return one;
  return Number::withLongLong(value);
}
Id scalarBool(bool value) {
  static const Id yes = Number::withBool(true);
  static const Id no = Number::withBool(false);
  return value ? yes : no;
}

Id uidReference(size_t index) {
  return Dictionary::make({{str(kUidKey), Number::withUnsignedLongLong(index)}});
}

std::optional<size_t> uidOf(const Id& value) {
  auto reference = cast<Dictionary>(value);
  if (!reference || reference->count() != 1) return std::nullopt;
  auto number = cast<Number>(reference->objectForKey(kUidKey));
  if (!number || !number->isInteger()) return std::nullopt;
  if (number->kind() == Number::Kind::Signed && number->longLongValue() < 0) return std::nullopt;
  return static_cast<size_t>(number->unsignedLongLongValue());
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
  }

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
  std::vector<std::string> chain{name};
  std::string current = name;
  while (chain.size() < kMaxHierarchy) {
    auto record = Registry::shared().find(current);
    if (!record) {
      if (current != "NSObject") chain.push_back("NSObject");
      break;
    }
    if (record->superclass.empty()) break;
    current = record->superclass;
    chain.push_back(current);
  }
  return chain;
}

bool CodingRegistry::isSubclass(const std::string& name, const std::string& ancestor) {
  return Registry::shared().derives(name, ancestor, kMaxHierarchy);
}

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

Ref<Data> KeyedArchiver::archivedDataWithRootObject(const Id& root, Ref<Error>* error) {
  KeyedArchiver archiver;
  archiver.encodeObject(root, "root");
  Ref<Data> data = archiver.encodedData();
  if (error) *error = archiver.error();
  return data;
}

Ref<MutableDictionary>& KeyedArchiver::frame() { return frames_.empty() ? top_ : frames_.back(); }

void KeyedArchiver::encodeValue(Id value, std::string_view key) { frame()->setObject(std::move(value), archivedKey(key)); }

void KeyedArchiver::encodeObject(const Id& object, std::string_view key) { encodeValue(uidFor(object), key); }
void KeyedArchiver::encodeBool(bool value, std::string_view key) { encodeValue(scalarBool(value), key); }
void KeyedArchiver::encodeInt32(int32_t value, std::string_view key) { encodeValue(scalarNumber(value), key); }
void KeyedArchiver::encodeInt64(int64_t value, std::string_view key) { encodeValue(scalarNumber(value), key); }
void KeyedArchiver::encodeFloat(float value, std::string_view key) { encodeValue(Number::withFloat(value), key); }
void KeyedArchiver::encodeDouble(double value, std::string_view key) { encodeValue(Number::withDouble(value), key); }

Id KeyedArchiver::uidFor(const Id& object) {
  if (!object || error_) return uidReference(0);
  auto found = uids_.find(object.get());
  if (found != uids_.end()) return uidReference(found->second);

  // The index is reserved before the contents are encoded, so an object reached again while its
  // own contents are written refers back to it instead of recursing.
  const size_t index = objects_.size();
  uids_.emplace(object.get(), index);
  retained_.push_back(object);

  const bool raw = (isKind<String>(object) && !isKind<MutableString>(object)) || isKind<Number>(object) ||
                   (isKind<Data>(object) && !isKind<MutableData>(object));
  if (raw) {
    objects_.push_back(object);
    return uidReference(index);
  }
  auto fields = MutableDictionary::make();
  objects_.push_back(fields);
  if (depth_ >= kMaxDepth) {
    failWithError(Error::withDescription(kCoderErrorDomain, kCoderInvalidValueError,
                                         "The object graph nests deeper than " + std::to_string(kMaxDepth) + "."));
    return uidReference(0);
  }
  ++depth_;
  encodeContents(object, fields);
  --depth_;
  return uidReference(index);
}

Id KeyedArchiver::classUid(const std::string& name) {
  auto found = classUids_.find(name);
  if (found != classUids_.end()) return uidReference(found->second);
  std::vector<Id> chain;
  for (const std::string& cls : CodingRegistry::classHierarchy(name)) chain.push_back(str(cls));
  const size_t index = objects_.size();
  objects_.push_back(Dictionary::make({{str("$classname"), str(name)}, {str("$classes"), std::make_shared<Array>(chain)}}));
  classUids_.emplace(name, index);
  return uidReference(index);
}

void KeyedArchiver::encodeContents(const Id& object, const Ref<MutableDictionary>& into) {
  auto uids = [this](const std::vector<Id>& items) {
    std::vector<Id> out;
    out.reserve(items.size());
    for (const Id& item : items) out.push_back(uidFor(item));
    return std::make_shared<Array>(std::move(out));
  };

  std::string name;
  if (const auto* coding = dynamic_cast<const Coding*>(object.get())) {
    name = coding->classForCoder();
    frames_.push_back(into);
    coding->encodeWithCoder(*this);
    frames_.pop_back();
  } else if (auto text = cast<MutableString>(object)) {
    name = "NSMutableString";
    into->setObject(str(text->utf8()), "NS.string");
  } else if (auto bytes = cast<MutableData>(object)) {
    name = "NSMutableData";
    into->setObject(std::make_shared<Data>(bytes->bytes()), "NS.data");
  } else if (auto when = cast<Date>(object)) {
    name = "NSDate";
    into->setObject(Number::withDouble(when->timeIntervalSinceReferenceDate()), "NS.time");
  } else if (isKind<Null>(object)) {
    name = "NSNull";
  } else if (auto array = cast<Array>(object)) {
    name = isKind<MutableArray>(object) ? "NSMutableArray" : "NSArray";
    into->setObject(uids(array->objects()), "NS.objects");
  } else if (auto dictionary = cast<Dictionary>(object)) {
    name = isKind<MutableDictionary>(object) ? "NSMutableDictionary" : "NSDictionary";
    std::vector<Id> keys;
    std::vector<Id> values;
    dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
      keys.push_back(key);
      values.push_back(value);
    });
    into->setObject(uids(keys), "NS.keys");
    into->setObject(uids(values), "NS.objects");
  } else if (auto set = cast<Set>(object)) {
    name = isKind<MutableSet>(object) ? "NSMutableSet" : "NSSet";
    into->setObject(uids(set->allObjects()), "NS.objects");
  } else if (auto url = cast<URL>(object)) {
    // Always absolute here: no base, the whole text as the relative part.
    name = "NSURL";
    into->setObject(uidReference(0), "NS.base");
    into->setObject(uidFor(str(url->absoluteString())), "NS.relative");
  } else if (auto failure = cast<Error>(object)) {
    name = "NSError";
    into->setObject(uidFor(str(failure->domain())), "NSDomain");
    into->setObject(Number::withLongLong(failure->code()), "NSCode");
    if (!failure->userInfo()->empty()) into->setObject(uidFor(failure->userInfo()), "NSUserInfo");
  } else {
    failWithError(Error::withDescription(kCoderErrorDomain, kCoderInvalidValueError,
                                         "Objects of class " + object->className() + " cannot be archived."));
    return;
  }
  into->setObject(classUid(name), kClassKey);
}

Ref<Data> KeyedArchiver::encodedData() {
  if (error_) return nullptr;
  auto archive = Dictionary::make({
      {str("$archiver"), str("NSKeyedArchiver")},
      {str("$version"), Number::withLongLong(kArchiveVersion)},
      {str("$top"), top_},
      {str("$objects"), std::make_shared<Array>(objects_)},
  });
  Ref<Error> writeError;
  Ref<Data> data = PropertyListSerialization::dataWithPropertyList(archive, PropertyListSerialization::Format::Binary,
                                                                   &writeError);
  if (!data) {
    failWithError(writeError ? writeError
                             : Error::withDescription(kCoderErrorDomain, kCoderInvalidValueError,
                                                      "The archive could not be written."));
  }
  return data;
}

// --- KeyedUnarchiver ------------------------------------------------------------------------------

KeyedUnarchiver::KeyedUnarchiver(const Data& data) {
  Ref<Error> readError;
  auto root = cast<Dictionary>(
      PropertyListSerialization::propertyListWithData(data, PropertyListSerialization::kImmutable, nullptr, &readError));
  auto archiver = root ? cast<String>(root->objectForKey("$archiver")) : nullptr;
  objects_ = root ? cast<Array>(root->objectForKey("$objects")) : nullptr;
  top_ = root ? cast<Dictionary>(root->objectForKey("$top")) : nullptr;
  if (!archiver || archiver->utf8() != "NSKeyedArchiver" || !objects_ || !top_) {
    objects_ = nullptr;
    top_ = nullptr;
    fail(kCoderReadCorruptError, "The data couldn’t be read because it isn’t in the keyed archive format.");
    return;
  }
  frames_.push_back(top_);
}

Id KeyedUnarchiver::unarchivedObjectOfClasses(const std::vector<std::string>& classNames, const Data& data,
                                              Ref<Error>* error) {
  KeyedUnarchiver unarchiver(data);
  Id root = unarchiver.decodeObjectOfClasses(classNames, "root");
  if (!root && !unarchiver.error())
    unarchiver.fail(kCoderValueNotFoundError, "The archive has no root object.");
  if (error) *error = unarchiver.error();
  return unarchiver.error() ? nullptr : root;
}

void KeyedUnarchiver::fail(long long code, const std::string& description) const {
  failWithError(Error::withDescription(kCoderErrorDomain, code, description));
}

Id KeyedUnarchiver::entry(std::string_view key) const {
  if (error_ || frames_.empty()) return nullptr;
  // Only keys starting with "$" are stored escaped: the others are looked up as they are.
  if (key.empty() || key.front() != '$') return frames_.back()->objectForKey(key);
  return frames_.back()->objectForKey(escapeKey(key));
}

Ref<Number> KeyedUnarchiver::number(std::string_view key) const { return cast<Number>(entry(key)); }

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return entry(key) != nullptr; }

bool KeyedUnarchiver::containsObjectForKey(std::string_view key) const { return uidOf(entry(key)).has_value(); }

Id KeyedUnarchiver::decodeObject(std::string_view key) const {
  Id reference = entry(key);
  if (!reference) return nullptr;
  if (secure_) {
    fail(kCoderReadCorruptError, "Decoding the object for key \"" + std::string(key) +
                                     "\" needs its allowed classes while secure coding is required.");
    return nullptr;
  }
  return decodeEntry(reference, nullptr);
}

std::string KeyedUnarchiver::storedClassName(size_t uid) const {
  if (!objects_ || uid == 0 || uid >= objects_->count()) return {};
  const Id& stored = objects_->objects()[uid];
  if (isKind<String>(stored)) return "NSString";
  if (isKind<Number>(stored)) return "NSNumber";
  if (isKind<Data>(stored)) return "NSData";
  if (isKind<Date>(stored)) return "NSDate";
  auto fields = cast<Dictionary>(stored);
  std::optional<size_t> classRef = fields ? uidOf(fields->objectForKey(kClassKey)) : std::nullopt;
  auto classRecord = classRef && *classRef < objects_->count() ? cast<Dictionary>(objects_->objects()[*classRef]) : nullptr;
  auto name = classRecord ? cast<String>(classRecord->objectForKey("$classname")) : nullptr;
  return name ? name->utf8() : std::string();
}

Id KeyedUnarchiver::decodeObjectOfClassesOrNull(const std::vector<std::string>& classNames,
                                                std::string_view key) const {
  Id reference = entry(key);
  if (!reference) return nullptr;
  if (secure_) {
    std::optional<size_t> uid = uidOf(reference);
    const std::string name = uid ? storedClassName(*uid) : std::string();
    if (!name.empty() && !allowedClass(name, &classNames)) return nullptr;
  }
  return decodeEntry(reference, secure_ ? &classNames : nullptr);
}

Ref<Array> KeyedUnarchiver::decodeArrayOfObjectsOfClassesOrNull(const std::vector<std::string>& elementClassNames,
                                                                 std::string_view key, size_t* dropped) const {
  if (dropped != nullptr) *dropped = 0;
  Id reference = entry(key);
  if (!reference || error_) return nullptr;
  const std::optional<size_t> uid = uidOf(reference);
  if (!uid) {
    fail(kCoderReadCorruptError, "The archive holds a value where an object reference belongs.");
    return nullptr;
  }
  const std::string className = storedClassName(*uid);
  if (className != "NSArray" && className != "NSMutableArray") return nullptr;
  auto fields = cast<Dictionary>(objects_->objects()[*uid]);
  auto references = fields ? cast<Array>(fields->objectForKey("NS.objects")) : nullptr;
  if (!references) {
    fail(kCoderReadCorruptError, "A collection in the archive has no element list.");
    return nullptr;
  }
  std::vector<Id> kept;
  kept.reserve(references->count());
  for (const Id& elementReference : *references) {
    const std::optional<size_t> elementUid = uidOf(elementReference);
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
  Id reference = entry(key);
  if (!reference) return nullptr;
  return decodeEntry(reference, secure_ ? &classNames : nullptr);
}

bool KeyedUnarchiver::decodeBool(std::string_view key) const {
  auto n = number(key);
  return n && n->boolValue();
}

int32_t KeyedUnarchiver::decodeInt32(std::string_view key) const {
  int64_t value = decodeInt64(key);
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int64_t KeyedUnarchiver::decodeInt64(std::string_view key) const {
  auto n = number(key);
  return n ? n->longLongValue() : 0;
}

float KeyedUnarchiver::decodeFloat(std::string_view key) const { return static_cast<float>(decodeDouble(key)); }

double KeyedUnarchiver::decodeDouble(std::string_view key) const {
  auto n = number(key);
  return n ? n->doubleValue() : 0;
}

bool KeyedUnarchiver::allowedClass(const std::string& className, Allowed allowed) const {
  if (allowed == nullptr) return true;
  return std::any_of(allowed->begin(), allowed->end(),
                     [&](const std::string& name) { return CodingRegistry::isSubclass(className, name); });
}

Id KeyedUnarchiver::decodeEntry(const Id& reference, Allowed allowed) const {
  std::optional<size_t> uid = uidOf(reference);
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
  if (uid >= objects_->count()) {
    fail(kCoderReadCorruptError, "The archive refers to object " + std::to_string(uid) + " of " +
                                     std::to_string(objects_->count()) + ".");
    return nullptr;
  }
  const Id& stored = objects_->objects()[uid];
  std::string className;
  if (isKind<String>(stored)) {
    className = "NSString";
  } else if (isKind<Number>(stored)) {
    className = "NSNumber";
  } else if (isKind<Data>(stored)) {
    className = "NSData";
  } else if (isKind<Date>(stored)) {
    className = "NSDate";
  }
  if (!className.empty()) {
    if (!allowedClass(className, allowed)) {
      fail(kCoderReadCorruptError, "An object of class " + className + " is not among the allowed classes (" +
                                       joined(*allowed) + ").");
      return nullptr;
    }
    return stored;
  }
  auto fields = cast<Dictionary>(stored);
  if (!fields) {
    fail(kCoderReadCorruptError, "Object " + std::to_string(uid) + " of the archive is not an object record.");
    return nullptr;
  }
  return instantiate(uid, fields, allowed);
}

Id KeyedUnarchiver::instantiate(size_t uid, const Ref<Dictionary>& fields, Allowed allowed) const {
  std::optional<size_t> classRef = uidOf(fields->objectForKey(kClassKey));
  auto classRecord = classRef && *classRef < objects_->count() ? cast<Dictionary>(objects_->objects()[*classRef]) : nullptr;
  auto classNameValue = classRecord ? cast<String>(classRecord->objectForKey("$classname")) : nullptr;
  if (!classNameValue) {
    fail(kCoderReadCorruptError, "Object " + std::to_string(uid) + " of the archive has no class.");
    return nullptr;
  }
  const std::string& className = classNameValue->utf8();
  auto record = Registry::shared().find(className);
  if (!record) {
    fail(kCoderReadCorruptError, "Cannot decode an object of class " + className + ": the class is not registered.");
    return nullptr;
  }
  if (!allowedClass(className, allowed)) {
    fail(kCoderReadCorruptError, "An object of class " + className + " is not among the allowed classes (" +
                                     joined(*allowed) + ").");
    return nullptr;
  }

  auto cached = decoded_.find(uid);
  if (cached != decoded_.end()) return cached->second;
  if (inProgress_.count(uid) != 0) {
    fail(kCoderReadCorruptError, "The archive's object " + std::to_string(uid) + " contains itself.");
    return nullptr;
  }
  if (inProgress_.size() >= kMaxDepth) {
    fail(kCoderReadCorruptError, "The archive nests objects deeper than " + std::to_string(kMaxDepth) + ".");
    return nullptr;
  }

  // Restores the decoding state however the object's decoding ends.
  struct Scope {
    const KeyedUnarchiver& self;
    size_t uid;
    Scope(const KeyedUnarchiver& s, size_t u, const Ref<Dictionary>& fields) : self(s), uid(u) {
      self.inProgress_.insert(uid);
      self.frames_.push_back(fields);
    }
    ~Scope() {
      self.frames_.pop_back();
      self.inProgress_.erase(uid);
    }
  };

  Id result;
  try {
    Scope scope(*this, uid, fields);
    bool handled = false;
    result = decodeBuiltIn(className, fields, allowed, handled);
    if (!handled) result = record->factory ? record->factory(*this) : nullptr;
  } catch (const Exception& exception) {
    fail(kCoderReadCorruptError, "Decoding an object of class " + className + " failed: " + exception.reason());
    return nullptr;
  }
  if (error_) return nullptr;
  if (!result) {
    if (record->nullResult == CodingRegistry::NullResult::Absent) return nullptr;
    fail(kCoderReadCorruptError, "An object of class " + className + " could not be decoded.");
    return nullptr;
  }
  decoded_.emplace(uid, result);
  return result;
}

std::vector<Id> KeyedUnarchiver::decodeList(const Id& list, Allowed allowed) const {
  std::vector<Id> out;
  auto references = cast<Array>(list);
  if (!references) {
    fail(kCoderReadCorruptError, "A collection in the archive has no element list.");
    return out;
  }
  out.reserve(references->count());
  for (const Id& reference : *references) {
    Id element = decodeEntry(reference, allowed);
    if (!element) {
      if (!error_) fail(kCoderReadCorruptError, "A collection in the archive holds nil.");
      return {};
    }
    out.push_back(std::move(element));
  }
  return out;
}

Id KeyedUnarchiver::decodeBuiltIn(const std::string& className, const Ref<Dictionary>& fields, Allowed allowed,
                                  bool& handled) const {
  handled = true;
  // Elements of platform collections may also be any property-list value.
  std::vector<std::string> widened;
  Allowed elements = nullptr;
  if (allowed != nullptr) {
    widened = *allowed;
    widened.insert(widened.end(), propertyListClasses().begin(), propertyListClasses().end());
    elements = &widened;
  }

  if (className == "NSArray" || className == "NSMutableArray") {
    std::vector<Id> items = decodeList(fields->objectForKey("NS.objects"), elements);
    if (error_) return nullptr;
    if (className == "NSArray") return std::make_shared<Array>(std::move(items));
    return std::make_shared<MutableArray>(std::move(items));
  }
  if (className == "NSSet" || className == "NSMutableSet") {
    std::vector<Id> items = decodeList(fields->objectForKey("NS.objects"), elements);
    if (error_) return nullptr;
    if (className == "NSSet") return std::make_shared<Set>(items);
    return std::make_shared<MutableSet>(items);
  }
  if (className == "NSDictionary" || className == "NSMutableDictionary") {
    std::vector<Id> keys = decodeList(fields->objectForKey("NS.keys"), elements);
    std::vector<Id> values = decodeList(fields->objectForKey("NS.objects"), elements);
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
    auto text = cast<String>(fields->objectForKey("NS.string"));
    if (!text) return nullptr;
    if (className == "NSString") return str(text->utf8());
    return std::make_shared<MutableString>(text->utf8());
  }
  if (className == "NSData" || className == "NSMutableData") {
    auto bytes = cast<Data>(fields->objectForKey("NS.data"));
    if (!bytes) return nullptr;
    if (className == "NSData") return std::make_shared<Data>(bytes->bytes());
    return std::make_shared<MutableData>(bytes->bytes());
  }
  if (className == "NSDate") {
    auto time = cast<Number>(fields->objectForKey("NS.time"));
    return time ? Date::withTimeIntervalSinceReferenceDate(time->doubleValue()) : nullptr;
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
    Id userInfoReference = fields->objectForKey("NSUserInfo");
    Ref<Dictionary> userInfo;
    if (userInfoReference) {
      userInfo = cast<Dictionary>(decodeEntry(userInfoReference, elements));
      if (!userInfo) return nullptr;
    }
    if (!domain) return nullptr;
    return Error::make(domain->utf8(), decodeInt64("NSCode"), userInfo);
  }
  handled = false;
  return nullptr;
}

}  // namespace platform
