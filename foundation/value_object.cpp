// Field-table equality, hashing and coding of the value-object bases.
#include "foundation/value_object.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <typeindex>
#include <unordered_map>

namespace foundation {

using platform::Object;

namespace detail {

// The pattern is widened to 64 bits before mixing, so the shift by 21 loses none of its 32 bits.
// Each later step can be undone modulo 2^64, so two different patterns always give different
// words.
uint64_t floatHashWord(float value) {
  if (value == 0) value = 0;  // −0 equals +0, so both must hash alike
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint64_t x = bits;
  x = (x << 21) - 1;
  x ^= x >> 24;
  x *= 265;
  x ^= x >> 14;
  x *= 21;
  x ^= x >> 28;
  x += x << 31;
  return x;
}

// Takes all 64 bits of the pattern; the steps are again reversible, so only equal patterns (after
// −0 becomes +0) share a word.
uint64_t doubleHashWord(double value) {
  if (value == 0) value = 0;
  uint64_t x;
  std::memcpy(&x, &value, sizeof x);
  x = ~x + (x << 18);
  x ^= x >> 31;
  x *= 21;
  x ^= x >> 11;
  x += x << 6;
  x ^= x >> 22;
  return x;
}

bool nearlyEqual(float a, float b) {
  if (a == b) return true;  // also equal infinities, where the difference is NaN
  // The tolerance grows with the operands: 1 and 1 + FLT_EPSILON differ by one epsilon against a
  // limit of about two, so they are equal. Near zero FLT_MIN takes over as the limit. NaN fails
  // both tests and so does not equal itself.
  return std::fabs(a - b) < std::fmax(std::fabs(a + b) * FLT_EPSILON, FLT_MIN);
}

bool nearlyEqual(double a, double b) {
  if (a == b) return true;
  // For 0.1 + 0.2 against 0.3 the difference is about 5.6e-17 and the limit about 1.3e-16, so they
  // count as equal.
  return std::fabs(a - b) < std::fmax(std::fabs(a + b) * DBL_EPSILON, DBL_MIN);
}

// The lookup uses the field's exact declared element type and tries no base class.
std::vector<std::string> defaultCodingClasses(const std::type_info& elementType) {
  static const std::unordered_map<std::type_index, std::vector<std::string>> names = {
      {typeid(platform::String), {"NSString"}},
      {typeid(platform::MutableString), {"NSMutableString"}},
      {typeid(platform::Number), {"NSNumber"}},
      {typeid(platform::Data), {"NSData"}},
      {typeid(platform::MutableData), {"NSMutableData"}},
      {typeid(platform::Date), {"NSDate"}},
      {typeid(platform::Null), {"NSNull"}},
      {typeid(platform::Array), {"NSArray"}},
      {typeid(platform::MutableArray), {"NSMutableArray"}},
      {typeid(platform::Dictionary), {"NSDictionary"}},
      {typeid(platform::MutableDictionary), {"NSMutableDictionary"}},
      {typeid(platform::Set), {"NSSet"}},
      {typeid(platform::MutableSet), {"NSMutableSet"}},
      {typeid(platform::Error), {"NSError"}},
      {typeid(platform::Value), {"NSValue"}},
  };
  auto it = names.find(elementType);
  // Any class the registry knows; the field's own type check follows the decode.
  return it != names.end() ? it->second : std::vector<std::string>{"NSObject"};
}

// Codes must stay below 32, because type() keeps only the low five bits: a nullable object is 1 |
// 0x20 = 0x21, and masking with 0x1F gives 1 back.
uint8_t typeCodeOf(FieldKind kind) {
  switch (kind) {
    case FieldKind::Object: return 1;
    case FieldKind::Bool: return 3;
    case FieldKind::Char: return 6;
    case FieldKind::Int16: return 8;
    case FieldKind::Int32: return 10;
    case FieldKind::Int64: return 12;
    case FieldKind::Float: return 14;
    case FieldKind::Double: return 15;
    case FieldKind::Range: return 16;
    case FieldKind::Point: return 17;
    case FieldKind::Size: return 18;
    case FieldKind::Rect: return 19;
    case FieldKind::EdgeInsets: return 20;
    case FieldKind::Offset: return 21;
    case FieldKind::Selector:
    case FieldKind::AffineTransform: return 0;
  }
  return 0;
}

// Structures count 8 bytes per component, so an affine transform's six make 48. The default covers
// objects, 64-bit integers, doubles and selectors.
size_t sizeOf(FieldKind kind) {
  switch (kind) {
    case FieldKind::Bool:
    case FieldKind::Char: return 1;
    case FieldKind::Int16: return 2;
    case FieldKind::Int32:
    case FieldKind::Float: return 4;
    case FieldKind::Range:
    case FieldKind::Point:
    case FieldKind::Size:
    case FieldKind::Offset: return 16;
    case FieldKind::Rect:
    case FieldKind::EdgeInsets: return 32;
    case FieldKind::AffineTransform: return 48;
    default: return 8;
  }
}

}  // namespace detail

uint64_t selectorHashMember(const Selector& selector, uint64_t* words, size_t& index) {
  const auto hash = static_cast<uint64_t>(platform::str(selector.name)->hash());
  words[index++] = hash;
  return hash;
}

std::string objectDescriptionCallback(const platform::Object* object) {
  if (object == nullptr) return "unknown";
  return "<" + object->className() + ">";
}

// Flags are only ever added, never cleared. The call consumes a temporary, so it chains directly
// onto field(...).
FieldDescriptor FieldDescriptor::withFlags(uint8_t flags) && {
  typeCode_ = static_cast<uint8_t>(typeCode_ | flags);
  return std::move(*this);
}

// A custom decoder has no way to report failure, so its fields always pass.
bool FieldDescriptor::decodeStrict(Object& a, const platform::Coder& coder) const {
  if (customDecode_) {
    customDecode_(a, coder);
    return true;
  }
  // Relies on the enum order, in which every kind from Range on is a structure; a new
  // non-structure kind must go before Range. An absent structure entry falls through to the plain
  // decode, which stores a zero structure and passes.
  if (kind_ >= FieldKind::Range && coder.containsValueForKey(name_)) {
    auto boxed = std::dynamic_pointer_cast<platform::Value>(coder.decodeObjectOfClasses({"NSValue"}, name_));
    if (!boxed) return false;
    auto before = box_(a);
    unbox_(a, boxed);
    // A boxed value of another structure leaves the field as it was: compare the kinds.
    auto after = std::dynamic_pointer_cast<platform::Value>(box_(a));
    // unbox_ writes only when the structures match, so the field's own boxed kind is compared with
    // the entry's. A boxed point read into a size field leaves the size as it was and returns
    // false.
    return after && after->storage().index() == boxed->storage().index();
  }
  decode_(a, coder);
  // For object fields box_ returns the stored pointer, so this catches a missing entry as well as
  // one of the wrong class. The field has already been set to null by then.
  if (kind_ == FieldKind::Object && (typeCode_ & kNullable) == 0 && !box_(a)) return false;
  return true;
}

// Must agree with the number of words that the hash function built in field() writes, because
// hashDynamic sizes its buffer and places each field by this count.
size_t FieldDescriptor::hashWords() const {
  switch (kind_) {
    case FieldKind::Range:
    case FieldKind::Point:
    case FieldKind::Size:
    case FieldKind::Offset:
      return 2;
    case FieldKind::Rect:
    case FieldKind::EdgeInsets:
      return 4;
    case FieldKind::AffineTransform:
      return 6;
    default:
      return 1;
  }
}

// Each direction is replaced separately: an empty function leaves the default coding in force for
// that direction. Equality and hashing are not affected.
FieldDescriptor FieldDescriptor::withCoding(Encode encode, Decode decode) && {
  customEncode_ = std::move(encode);
  customDecode_ = std::move(decode);
  return std::move(*this);
}

void FieldDescriptor::encode(const Object& a, platform::Coder& coder) const {
  if (customEncode_) {
    customEncode_(a, coder);
  } else {
    encode_(a, coder);
  }
}

void FieldDescriptor::decode(Object& a, const platform::Coder& coder) const {
  if (customDecode_) {
    customDecode_(a, coder);
  } else {
    decode_(a, coder);
  }
}

FieldTable::FieldTable(std::function<bool(const Object&)> isInstance,
                       std::vector<FieldDescriptor> inherited,
                       std::initializer_list<FieldDescriptor> own)
    : isInstance_(std::move(isInstance)), fields_(std::move(inherited)) {
  fields_.insert(fields_.end(), own.begin(), own.end());
  // The total is computed once here, as the table does not change afterwards. A string, a 64-bit
  // integer and a rectangle give 1 + 1 + 4 = 6.
  for (const auto& f : fields_) hashWords_ += f.hashWords();
}

bool KVIvarBasedEqualityObject::isEqual(const Object& other) const {
  if (this == &other) return true;
  // Has to come before the field comparison, whose accessors static_cast the other object to the
  // table's class without checking.
  if (!fieldTable().isInstance(other)) return false;
  return isEqualDynamic(other);
}

// Stops at the first differing field; a table without fields makes any two compatible objects
// equal.
bool KVIvarBasedEqualityObject::isEqualDynamic(const Object& other) const {
  for (const auto& f : fieldTable().fields()) {
    if (!f.isEqual(*this, other)) return false;
  }
  return true;
}

// Fields fill consecutive slices of one buffer, which is then folded in table order, so reordering
// the fields changes the hash. With no fields the result is 0; a single zero word already gives
// 0x9E3779B97F4A7C15.
uint64_t KVIvarBasedEqualityObject::hashDynamic() const {
  const FieldTable& table = fieldTable();
  std::vector<uint64_t> words(table.hashWordCount(), 0);
  size_t at = 0;
  for (const auto& f : table.fields()) {
    f.appendHash(*this, words.data() + at);
    at += f.hashWords();
  }
  uint64_t h = 0;
  for (uint64_t w : words) h ^= w + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h;
}

// Encoding and decoding both take their exclusions from here, so they agree on which names an
// archive holds.
std::set<std::string> KVValueObject::skippedFields() const {
  std::set<std::string> skip = propertiesToSkipForCoding();
  skip.insert({"superclass", "hash", "description", "debugDescription"});
  return skip;
}

void KVValueObject::encodeWithCoder(platform::Coder& coder) const {
  auto skip = skippedFields();
  for (const auto& f : fieldTable().fields()) {
    if (skip.count(f.name()) == 0) f.encode(*this, coder);
  }
}

// Expects an already constructed object: skipped fields keep the values they had before the call.
// It uses the lenient decode, so malformed entries are not reported.
void KVValueObject::initWithCoder(const platform::Coder& coder) {
  platform::Value::registerForCoding();  // structure fields arrive as boxed values
  auto skip = skippedFields();
  for (const auto& f : fieldTable().fields()) {
    if (skip.count(f.name()) == 0) f.decode(*this, coder);
  }
}

}  // namespace foundation
