// The dictionary-backed keyed coder.
#include "foundation/coding.h"

#include <limits>
#include <string>

#include "foundation/checked_numbers.h"

namespace foundation {

using platform::Number;

// Keeps keyed values in one dictionary, boxing scalars as Numbers, and reads them back leniently.
// Scalar decoders start from number(), and the narrower ones build on the wider (32-bit on 64-bit,
// float on double), so each conversion rule sits in one place.
DictionaryCoder::DictionaryCoder() : entries_(platform::MutableDictionary::make()) {}

// Null is replaced by a new dictionary, so entries_ can be used unchecked everywhere else.
DictionaryCoder::DictionaryCoder(platform::Ref<platform::MutableDictionary> entries)
    : entries_(entries ? std::move(entries) : platform::MutableDictionary::make()) {}

void DictionaryCoder::encodeObject(const platform::Id& object, std::string_view key) {
  if (object) {
    entries_->setObject(object, key);
  } else {
    // Removing the entry keeps an older object under this key from being decoded later.
    entries_->removeObjectForKey(key);
  }
}
void DictionaryCoder::encodeBool(bool value, std::string_view key) {
  entries_->setObject(Number::withBool(value), key);
}
void DictionaryCoder::encodeInt32(int32_t value, std::string_view key) {
  entries_->setObject(Number::withInt(value), key);
}
void DictionaryCoder::encodeInt64(int64_t value, std::string_view key) {
  entries_->setObject(Number::withLongLong(value), key);
}
void DictionaryCoder::encodeFloat(float value, std::string_view key) {
  entries_->setObject(Number::withFloat(value), key);
}
void DictionaryCoder::encodeDouble(double value, std::string_view key) {
  entries_->setObject(Number::withDouble(value), key);
}

// Tells a stored 0 or false from a missing key, which the scalar decoders cannot. It is also true
// for a non-number, which they read as 0.
bool DictionaryCoder::containsValueForKey(std::string_view key) const {
  return entries_->objectForKey(key) != nullptr;
}

platform::Id DictionaryCoder::decodeObject(std::string_view key) const {
  return entries_->objectForKey(key);
}

platform::Ref<Number> DictionaryCoder::number(std::string_view key) const {
  return platform::cast<Number>(entries_->objectForKey(key));
}

bool DictionaryCoder::decodeBool(std::string_view key) const {
  auto n = number(key);
  return n && n->boolValue();
}

int32_t DictionaryCoder::decodeInt32(std::string_view key) const {
  // Clamped twice: a stored 1e300 first becomes the int64 maximum, then 2147483647.
  int64_t v = decodeInt64(key);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int64_t DictionaryCoder::decodeInt64(std::string_view key) const {
  auto n = number(key);
  if (!n) return 0;
  // A stored -2.7 gives -2 and NaN gives 0.
  if (n->isFloatingPoint()) return saturatingInt64(n->doubleValue());
  // An unsigned 2^63 does not fit int64, so it reads as 2^63 - 1.
  if (n->kind() == Number::Kind::Unsigned &&
      n->unsignedLongLongValue() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return n->longLongValue();
}

float DictionaryCoder::decodeFloat(std::string_view key) const {
  // A stored 1e39 exceeds the float range and reads as infinity.
  return narrowToFloat(decodeDouble(key));
}

double DictionaryCoder::decodeDouble(std::string_view key) const {
  auto n = number(key);
  return n ? n->doubleValue() : 0.0;
}

}  // namespace foundation
