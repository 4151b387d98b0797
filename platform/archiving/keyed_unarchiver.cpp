// The keyed unarchiver: a keyed archive read in place from its binary property list, each
// record's keys looked up as its class asks for them, classes checked against what the caller
// allows. Its reading state and key index are in keyed_unarchiver_archive.h; the archiver is in
// keyed_archiver.cpp, the registry and coding keys in coding_registry.cpp.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/archiving/keyed_archive_internal.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/archiving/keyed_unarchiver_archive.h"
#include "platform/formats/bplist_reader.h"
#include "platform/formats/property_list.h"
#include "platform/url/url.h"

namespace platform {

using keyed::escapeKey;
using keyed::propertyListClasses;

// --- KeyedUnarchiver ------------------------------------------------------------------------------

// A number stored inline, in `Number`'s parts.
struct KeyedUnarchiver::Scalar {
  detail::BinaryPropertyListView::NumberParts parts;

  // Bool and Signed numbers both keep their value in `parts.s`, so one test serves them. A real
  // such as 0.5 reads as true, since it is compared with 0.0 and not truncated first.
  [[nodiscard]] bool boolValue() const {
    switch (parts.kind) {
      case Number::Kind::Bool:
      case Number::Kind::Signed: return parts.s != 0;
      case Number::Kind::Unsigned: return parts.u != 0;
      case Number::Kind::Double: return parts.d != 0.0;
    }
    return false;
  }
  // Converts through `Number`'s static functions, so an inline number is read without making a
  // `Number` object for it.
  [[nodiscard]] int64_t int64Value() const { return Number::longLongValueOf(parts.kind, parts.s, parts.u, parts.d); }
  [[nodiscard]] double doubleValue() const { return Number::doubleValueOf(parts.kind, parts.s, parts.u, parts.d); }
};

// This form copies the bytes into the archive state, so `data` need not outlive the unarchiver.
KeyedUnarchiver::KeyedUnarchiver(const Data& data) : KeyedUnarchiver(data, false) {}

// Opens the archive and leaves one frame, "$top", on the stack for the first lookups. With
// `inPlace` the view points into `data`, which must then outlive the unarchiver and stay
// unchanged. Bad input is recorded as an error, after which each keyed lookup finds nothing.
KeyedUnarchiver::KeyedUnarchiver(const Data& data, bool inPlace) : archive_(std::make_unique<Archive>()) {
  Archive& a = *archive_;
  const auto& bytes = data.bytes();
  std::string_view binary(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!inPlace) {
    a.bytes.assign(binary);
    // The view opened below keeps pointing at these bytes, so it has to be given the copy and not
    // the caller's buffer.
    binary = a.bytes;
  }
  // Clearing the frames makes `entry` and `codedEntry` answer "none", so a caller that goes on
  // decoding after a failed open reads no half-checked state.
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
    // Copied even when reading in place: `converted` is gone at the end of this block, while the
    // view reads the bytes for as long as the unarchiver lives.
    a.bytes.assign(reinterpret_cast<const char*>(converted->bytes().data()), converted->bytes().size());
    binary = a.bytes;
  }
  std::string why;
  // The size is tested before the view is opened, so a list longer than a 32-bit length can
  // express is refused unread. The text in `why` is not passed on; each failure to open gives the
  // same error.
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
  // The root is scanned entry by entry and never becomes a frame. If one of these keys is
  // repeated, the last entry counts.
  const std::optional<uint64_t> archiver = a.lookup(root, "$archiver");
  const std::optional<uint64_t> objects = a.lookup(root, "$objects");
  const std::optional<uint64_t> top = a.lookup(root, "$top");
  if (!archiver || !a.textEquals(a.view.item(*archiver), "NSKeyedArchiver") || !objects || !top) {
    corrupt();
    return;
  }
  const auto objectsItem = a.view.item(*objects);
  const auto topItem = a.view.item(*top);
  // "$top" may be a bare UID: `frameOf` then makes a frame without keys, so the archive opens but
  // each key asked for is absent.
  if (objectsItem.type != Type::Array || (topItem.type != Type::Dictionary && topItem.type != Type::Uid)) {
    corrupt();
    return;
  }
  a.objects = objectsItem;
  // Both tables are indexed by UID and are not resized after this. Every UID must be checked
  // against `objects.count` before it is used as an index here.
  a.decoded.resize(static_cast<size_t>(objectsItem.count));
  a.inProgress.resize(static_cast<size_t>(objectsItem.count));
  // The bottom frame stays for the unarchiver's life. Decoding an object pushes its own frame
  // above this one and pops it again, so calls made from outside a factory read from "$top".
  a.frames.push_back(a.frameOf(*top));
}

// Defined here because the `unique_ptr` needs the complete `Archive` type to destroy it.
KeyedUnarchiver::~KeyedUnarchiver() = default;

// Decodes the object under "root" in one call. `*error`, when given, is written on success too,
// with a null reference. An object is returned only if no error was recorded on the way.
Id KeyedUnarchiver::unarchivedObjectOfClasses(const std::vector<std::string>& classNames, const Data& data,
                                              Ref<Error>* error) {
  KeyedUnarchiver unarchiver(data, true);  // `data` outlives it
  Id root = unarchiver.decodeObjectOfClasses(classNames, "root");
  // A null root without an error means that the key is missing, refers to UID 0, or names a class
  // whose null result is permitted; the caller still needs an error to tell why nothing came back.
  if (!root && !unarchiver.error())
    unarchiver.fail(kCoderValueNotFoundError, "The archive has no root object.");
  if (error) *error = unarchiver.error();
  return unarchiver.error() ? nullptr : root;
}

void KeyedUnarchiver::fail(long long code, const std::string& description) const {
  failWithError(Error::withDescription(kCoderErrorDomain, code, description));
}

// Finds the value for `key` in the object being decoded now, the top frame. Once an error is
// recorded it answers "none", so a factory that keeps reading after a failed field gets empty
// values and starts no further decoding.
std::optional<uint64_t> KeyedUnarchiver::entry(std::string_view key) const {
  Archive& a = *archive_;
  if (error_ || a.frames.empty()) return std::nullopt;
  // Only keys starting with "$" are stored escaped: the others are looked up as they are.
  if (key.empty() || key.front() != '$') return a.lookup(a.frames.back(), key);
  return a.lookup(a.frames.back(), escapeKey(key));
}

// The same lookup for a prepared key, whose `stored()` text is compared as it is, with no escaping
// here. `kNoEntry` takes the place of an empty optional.
uint64_t KeyedUnarchiver::codedEntry(const CodingKey& key) const {
  Archive& a = *archive_;
  if (error_ || a.frames.empty()) return kNoEntry;
  return a.lookup(a.frames.back(), key);
}

// Accepts booleans, integers and reals stored directly in the record. A reference to a number
// object is refused, and `out` is left untouched whenever this returns false.
bool KeyedUnarchiver::scalar(uint64_t ref, Scalar& out) const {
  if (ref == kNoEntry) return false;
  using Type = detail::BinaryPropertyListView::Type;
  const auto item = archive_->view.item(ref);
  if (item.type != Type::Boolean && item.type != Type::Integer && item.type != Type::Real) return false;
  out.parts = archive_->view.number(item);
  return true;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return entry(key).has_value(); }

// True when the entry is an object reference, whatever it refers to. UID 0 counts as well,
// although decoding it gives null, so a true answer does not promise an object.
bool KeyedUnarchiver::containsObjectForKey(std::string_view key) const {
  const std::optional<uint64_t> ref = entry(key);
  return ref && archive_->uidOf(*ref).has_value();
}

bool KeyedUnarchiver::containsValueForKey(const CodingKey& key) const { return codedEntry(key) != kNoEntry; }

bool KeyedUnarchiver::containsObjectForKey(const CodingKey& key) const {
  const uint64_t ref = codedEntry(key);
  return ref != kNoEntry && archive_->uidOf(ref).has_value();
}

// An absent key gives null without an error, even under secure coding. The error comes when the
// key is present, because this call has no class list to check the object against.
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

// Tells an object's class without decoding it. The names for plain values must match those in
// `decodeUid`, or the early check in the "OrNull" methods would disagree with the decoding that
// follows. An empty name covers UID 0, a UID out of range and a record without a usable class.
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

// Treats an unexpected class as absence and not as damage: if a number is stored where
// {"NSString"} is allowed, this returns null and records no error. The class has to be checked
// before decoding, because `decodeEntry` would record one.
Id KeyedUnarchiver::decodeEntryOrNull(std::optional<uint64_t> reference,
                                      const std::vector<std::string>& classNames) const {
  if (!reference) return nullptr;
  if (secure_) {
    std::optional<size_t> uid = archive_->uidOf(*reference);
    const std::string name = uid ? storedClassName(*uid) : std::string();
    // An empty name is let through on purpose, so that `decodeEntry` returns null for UID 0 or
    // reports the damaged reference.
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

// Reads an array leniently by element: elements of other classes are skipped, but damage still
// fails the whole array. With {"NSString"}, an array of text, number, text gives two elements and
// `*dropped` = 1. The element classes apply whether or not secure coding is on. The array itself
// is built afresh on each call and is not remembered in `decoded`.
Ref<Array> KeyedUnarchiver::decodeArrayEntryOrNull(std::optional<uint64_t> reference,
                                                   const std::vector<std::string>& elementClassNames,
                                                   size_t* dropped) const {
  // Reset before the first return, so the caller's count is valid even when no array comes back.
  if (dropped != nullptr) *dropped = 0;
  if (!reference || error_) return nullptr;
  Archive& a = *archive_;
  const std::optional<size_t> uid = a.uidOf(*reference);
  if (!uid) {
    fail(kCoderReadCorruptError, "The archive holds a value where an object reference belongs.");
    return nullptr;
  }
  const std::string className = storedClassName(*uid);
  // Something other than an array is treated as absent, without an error; the checks after this
  // one concern a record that claims to be an array and is therefore damaged if it has no list.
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
    // An element that is no reference, or whose class cannot be told, is not dropped: it goes on
    // to `decodeEntry`, which records the proper error.
    if (elementUid) {
      const std::string elementClass = storedClassName(*elementUid);
      if (!elementClass.empty() && !allowedClass(elementClass, &elementClassNames)) {
        if (dropped != nullptr) ++*dropped;
        continue;
      }
    }
    Id element = decodeEntry(elementReference, &elementClassNames);
    if (!element) {
      // Null without an error comes from UID 0, for example. It is an error here because an array
      // cannot hold nil; an error already recorded is kept, since it names the real cause.
      if (!error_) fail(kCoderReadCorruptError, "A collection in the archive holds nil.");
      return nullptr;
    }
    kept.push_back(std::move(element));
  }
  return std::make_shared<Array>(std::move(kept));
}

// The class list is applied only while `secure_` is set. Otherwise null is passed on, which
// `allowedClass` takes as "any class".
Id KeyedUnarchiver::decodeObjectOfClasses(const std::vector<std::string>& classNames, std::string_view key) const {
  const std::optional<uint64_t> reference = entry(key);
  if (!reference) return nullptr;
  return decodeEntry(*reference, secure_ ? &classNames : nullptr);
}

bool KeyedUnarchiver::decodeBool(std::string_view key) const { return boolOf(entry(key).value_or(kNoEntry)); }

bool KeyedUnarchiver::decodeBool(const CodingKey& key) const { return boolOf(codedEntry(key)); }

// Missing entries and entries that are not numbers read as false, with no error.
bool KeyedUnarchiver::boolOf(uint64_t ref) const {
  // A boolean entry (what encodeBool writes) is read from its marker alone.
  if (ref == kNoEntry) return false;
  // In a binary property list the marker 0x09 is true and 0x08 is false, so the byte gives the
  // value without reading the number's parts.
  const auto item = archive_->view.item(ref);
  if (item.type == detail::BinaryPropertyListView::Type::Boolean) return item.marker == 0x09;
  if (item.type != detail::BinaryPropertyListView::Type::Integer && item.type != detail::BinaryPropertyListView::Type::Real) {
    return false;
  }
  return Scalar{archive_->view.number(item)}.boolValue();
}

// Values outside the 32-bit range are held at its ends instead of wrapping: 3000000000 reads as
// 2147483647.
int32_t KeyedUnarchiver::decodeInt32(std::string_view key) const {
  int64_t value = decodeInt64(key);
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A missing key and an entry that is not a number both read as 0, with no error;
// `containsValueForKey` tells a missing key from a stored zero.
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

// A null list allows any class, while an empty list allows none. Otherwise the class must be in
// the list or descend from a class that is.
bool KeyedUnarchiver::allowedClass(const std::string& className, Allowed allowed) const {
  if (allowed == nullptr) return true;
  // A class allowed by its own name (most are: a text where text is asked for) is known without
  // the registry's lock.
  if (!className.empty() && std::find(allowed->begin(), allowed->end(), className) != allowed->end()) return true;
  return std::any_of(allowed->begin(), allowed->end(),
                     [&](const std::string& name) { return CodingRegistry::isSubclass(className, name); });
}

// Each object reference met while decoding comes through here: a plain value in its place is
// damage, not an inline object.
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

// Turns a UID into an object by one of two routes: plain values are made here, and records go to
// `instantiate`. UID 0 stands for nil and returns null without an error.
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
    // The class is checked before the remembered value is looked at, so an object decoded earlier
    // under a wider list is still refused to a caller that does not allow it. `*allowed` can be
    // read in the message because a null list never fails the check.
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
          // `count` is the real's width in bytes, so a four-byte real comes back as a float number
          // and a wider one as a double.
          value = stored.count == 4 ? Number::withFloat(static_cast<float>(parts.d)) : Number::withDouble(parts.d);
        } else if (parts.kind == Number::Kind::Unsigned) {
          // Kept apart because an unsigned value is held in `parts.u`, not in `parts.s`.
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

// Decodes an object record: finds its class, makes sure that it may be decoded, then lets the
// built-in code or the class's factory read the fields from a new top frame. The order of the
// checks matters, as the remembered object is handed out only after the class has been allowed.
Id KeyedUnarchiver::instantiate(size_t uid, uint64_t fields, Allowed allowed) const {
  Archive& a = *archive_;
  // The record's keys are indexed once, for its class as for the fields its class reads.
  Frame frame = a.frameOf(fields);
  const std::string className = a.className(frame);
  if (className.empty()) {
    fail(kCoderReadCorruptError, "Object " + std::to_string(uid) + " of the archive has no class.");
    return nullptr;
  }
  // Looked up before anything is decoded, so the classes that `decodeBuiltIn` makes have to be
  // registered too. The record also supplies the factory and the meaning of a null result below.
  auto classRecord = keyed::registeredClass(className);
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
  // An object still being decoded has no finished instance to hand out. If object 3 is an array
  // whose list holds UID 3, the inner visit finds `inProgress[3]` set and fails here instead of
  // recursing without end.
  if (a.inProgress[uid] != 0) {
    fail(kCoderReadCorruptError, "The archive's object " + std::to_string(uid) + " contains itself.");
    return nullptr;
  }
  // Bounds the recursion, and with it the native stack used. Records alone count towards the
  // depth, as plain values return from `decodeUid` before reaching this.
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
      // Pushing may move the frames in memory, so no reference to a frame may be held across the
      // decoding of another object; take `frames.back()` afresh each time.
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
    // The scope lies inside the `try`, so the frame is popped and the UID released before a
    // handler runs. Exceptions of other types pass through, but they restore the state in the same
    // way.
    Scope scope(a, uid, std::move(frame));
    bool handled = false;
    result = decodeBuiltIn(className, allowed, handled);
    // The factory reads its fields through this unarchiver's own decode methods, which now see the
    // record's frame on top.
    if (!handled) result = classRecord->factory ? classRecord->factory(*this) : nullptr;
  } catch (const Exception& exception) {
    fail(kCoderReadCorruptError, "Decoding an object of class " + className + " failed: " + exception.reason());
    return nullptr;
  }
  // A factory may return an object built from the empty values it got after a failed field. That
  // object is thrown away here, before it can be remembered for later references.
  if (error_) return nullptr;
  if (!result) {
    // For such a class null is a valid answer and no error. It is not remembered, so another
    // reference decodes the record again, and inside a collection `decodeList` still rejects it as
    // nil.
    if (classRecord->nullResult == CodingRegistry::NullResult::Absent) return nullptr;
    fail(kCoderReadCorruptError, "An object of class " + className + " could not be decoded.");
    return nullptr;
  }
  // Stored only when complete, so later references to this UID share the one instance.
  a.decoded[uid] = result;
  return result;
}

// Decodes a collection's references in order. An empty result means either an empty collection or
// a failure, so callers must test `error_` before using it.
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

// Makes the platform's own classes from the top frame. `handled` is false only for a class not
// listed here; null with `handled` true means that the record's fields were unusable, which
// `instantiate` then judges by the class's null result.
Id KeyedUnarchiver::decodeBuiltIn(const std::string& className, Allowed allowed, bool& handled) const {
  handled = true;
  // Elements of platform collections may also be any property-list value (the list made only for
  // the classes that have elements).
  std::vector<std::string> widened;
  // Allowing {"NSArray"} thus also admits an array of texts, without the caller listing NSString.
  // The pointer returned is to the local `widened`, which lives until the nested decoding is done.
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
    // Must be checked before the loop, which runs over the keys and reads `values` at the same
    // index: three keys with two values would read past the end.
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
    // The text is stored directly in the record, not as a reference, so it is read from the view
    // without going through `decodeEntry`.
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
    // Integers and booleans are taken as well as reals, each read as seconds from the reference
    // date.
    if (!ref || (item.type != Type::Boolean && item.type != Type::Integer && item.type != Type::Real)) return nullptr;
    const Scalar time{a.view.number(item)};
    return Date::withTimeIntervalSinceReferenceDate(time.doubleValue());
  }
  if (className == "NSNull") return null();
  if (className == "NSURL") {
    static const std::vector<std::string> kStrings = {"NSString"};
    static const std::vector<std::string> kURLs = {"NSURL"};
    // The text is checked against its own list, so a caller allowing just NSURL need not name
    // NSString. Without secure coding the list is not applied, and the cast turns away other
    // objects.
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
    // An absent entry leaves the error without user info, but one that is present must decode to a
    // dictionary, or no error object is made.
    if (userInfoReference) {
      userInfo = cast<Dictionary>(decodeEntry(*userInfoReference, elements()));
      if (!userInfo) return nullptr;
    }
    if (!domain) return nullptr;
    // A missing "NSCode" reads as 0.
    return Error::make(domain->utf8(), decodeInt64("NSCode"), userInfo);
  }
  // Sends `instantiate` on to the class's registered factory.
  handled = false;
  return nullptr;
}

}  // namespace platform
