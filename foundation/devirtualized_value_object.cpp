// Record cache, equality, hash, description, key-value access and coding of devirtualized
// value objects.
#include "foundation/devirtualized_value_object.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/base/mutex.h"

namespace foundation {

using platform::Id;
using platform::Object;

namespace {

// Maps a class to its record without owning it: the tables must live as long as the process, as
// the function-local statics returned by `internal_classInfo` do.
struct ClassInfoCache {
  platform::SharedMutex lock;
  std::unordered_map<std::type_index, const FieldTable*> records;
  // Room for 5000 classes is set aside up front, so the map does not rehash under the write lock
  // before it outgrows that.
  ClassInfoCache() { records.reserve(5000); }
};

ClassInfoCache& cache() {
  static ClassInfoCache* instance = new ClassInfoCache();  // outlives every static record user
  return *instance;
}

bool isReal(const FieldDescriptor& f) { return f.kind() == FieldKind::Float || f.kind() == FieldKind::Double; }

// Skipped fields are invisible here, and so to key access and selectors. If two fields share a
// name, the first wins.
const FieldDescriptor* findField(const FieldTable& table, std::string_view key) {
  for (const auto& f : table.fields()) {
    if (!f.isSkipped() && f.name() == key) return &f;
  }
  return nullptr;
}

std::string formatField(const FieldDescriptor& f, const Id& boxed) {
  char buffer[64];
  switch (f.kind()) {
    case FieldKind::Bool:
    case FieldKind::Char:
    case FieldKind::Int16:
    case FieldKind::Int32:
    case FieldKind::Int64:
      return platform::describe(boxed);
    case FieldKind::Float:
    case FieldKind::Double:
      std::snprintf(buffer, sizeof buffer, "%f",
                    std::static_pointer_cast<platform::Number>(boxed)->doubleValue());
      return buffer;
    default:
      return boxed ? boxed->description() : "(null)";
  }
}

}  // namespace

// `make` runs between the two locks, so it may look up another class without deadlocking. Two
// threads can both miss and both call it; `emplace` then keeps the first pointer, and both return
// that one.
const FieldTable& QMDevirtualizedClassInfoForClass(std::type_index type, const FieldTable& (*make)()) {
  ClassInfoCache& c = cache();
  {
    platform::SharedLock read(c.lock);
    auto it = c.records.find(type);
    if (it != c.records.end()) return *it->second;
  }
  const FieldTable& record = make();
  platform::MutexLock write(c.lock);
  return *c.records.emplace(type, &record).first->second;
}

std::string QMDevirtualizedValueObject::initializerSelector(const FieldTable& table) {
  std::string selector;
  for (const auto& f : table.fields()) {
    if (f.isSkipped()) continue;
    if (selector.empty()) {
      selector = "initWith" + f.name();
      if (!f.name().empty()) {
        // "initWith" has eight characters, so index 8 is the first letter of the field name:
        // fields "name" and "count" give "initWithName:count:". The emptiness test keeps the index
        // inside the string.
        selector[8] = static_cast<char>(std::toupper(static_cast<unsigned char>(selector[8])));
      }
    } else {
      selector += f.name();
    }
    selector += ':';
  }
  return selector;
}

bool QMDevirtualizedValueObject::resolveInstanceMethod(const FieldTable& table, std::string_view selector) {
  // A field name settles the answer at once: with a type code outside 1 to 21 the result is false,
  // and the initialiser is not tried.
  if (const FieldDescriptor* f = findField(table, selector)) return f->type() >= 1 && f->type() <= 21;
  return selector.starts_with("initWith") && selector.ends_with(":") &&
         selector == initializerSelector(table);
}

bool QMDevirtualizedValueObject::isEqual(const Object& other) const {
  if (this == &other) return true;
  // The exact type match is what makes the static_cast below valid.
  if (typeid(*this) != typeid(other)) return false;
  const FieldTable& table = fieldTable();
  const auto& that = static_cast<const QMDevirtualizedValueObject&>(other);
  if (&table != &that.fieldTable()) return false;
  for (const auto& f : table.fields()) {
    if (!f.isSkipped() && !f.isEqual(*this, other)) return false;
  }
  return true;
}

size_t QMDevirtualizedValueObject::hash() const {
  constexpr uint64_t K = 0x9e3779b97f4a7c15ULL;
  const FieldTable& table = fieldTable();
  // Starting from the record's address keeps equal field values of different classes apart, but
  // the hash differs between runs and must not be stored.
  uint64_t h = reinterpret_cast<uintptr_t>(&table);
  uint64_t words[6];
  for (const auto& f : table.fields()) {
    if (f.isSkipped() || isReal(f)) continue;
    f.appendHash(*this, words);
    const uint64_t t = h + K;
    // Only the first word is folded in, so structures differing in later members share a hash;
    // `isEqual` still tells them apart.
    h = (K + (t << 6) + (t >> 2) + words[0]) ^ t;
  }
  return static_cast<size_t>(h);
}

std::string QMDevirtualizedValueObject::descriptionWithIndent(unsigned) const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  std::string text = "<" + className() + ": " + address + "; ";
  bool first = true;
  for (const auto& f : fieldTable().fields()) {
    if (f.isSkipped()) continue;
    if (!first) text += ", ";
    first = false;
    text += f.name() + ": " + formatField(f, f.boxedValue(*this));
  }
  return text + ">";
}

// Null is also the answer for a known object field that holds nil, so it does not prove the key
// unknown.
Id QMDevirtualizedValueObject::valueForKey(std::string_view key) const {
  const FieldDescriptor* f = findField(fieldTable(), key);
  return f ? f->boxedValue(*this) : nullptr;
}

bool QMDevirtualizedValueObject::setValueForKey(const Id& value, std::string_view key) {
  const FieldDescriptor* f = findField(fieldTable(), key);
  if (!f) return false;
  f->setBoxedValue(*this, value);
  return true;
}

void QMDevirtualizedValueObject::encodeWithCoder(platform::Coder& coder) const {
  for (const auto& f : fieldTable().fields()) {
    if (!f.isSkipped()) f.encode(*this, coder);
  }
}

// Stops at the first field that fails and leaves the earlier ones filled in; `decode` then drops
// the half-built object.
bool QMDevirtualizedValueObject::initWithCoderStrict(const platform::Coder& coder) {
  platform::Value::registerForCoding();
  for (const auto& f : fieldTable().fields()) {
    if (!f.isSkipped() && !f.decodeStrict(*this, coder)) return false;
  }
  return true;
}

void QMDevirtualizedValueObject::finishInit() {
  for (const auto& f : fieldTable().fields()) {
    // Reading a field and storing it back looks idle, but the setter stores a copy, which cuts the
    // tie to the caller's object.
    if (!f.isSkipped() && f.kind() == FieldKind::Object) f.setBoxedValue(*this, f.boxedValue(*this));
  }
}

}  // namespace foundation
