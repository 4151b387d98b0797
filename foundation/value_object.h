// Value-object bases: classes that get equality, hashing, copying and keyed coding from a table of
// field descriptors instead of writing them by hand (`KVIvarBasedEqualityObject`, and
// `KVValueObject`, which adds coding). Method replacement is in swizzle.h.
//
// How a class takes part: it derives from one of the bases, declares its fields as members and
// lists them once in a static `FieldTable`, which `fieldTable()` returns:
//
//   class Status final : public foundation::KVValueObject {
//    public:
//     platform::Ref<platform::String> title;
//     int64_t count = 0;
//     platform::Rect frame;
//     const foundation::FieldTable& fieldTable() const override {
//       static const auto table = foundation::FieldTable::of<Status>({
//           foundation::field("title", &Status::title),
//           foundation::field("count", &Status::count),
//           foundation::field("frame", &Status::frame)});
//       return table;
//     }
//     std::string className() const override { return "Status"; }
//   };
//
// A subclass of such a class lists its own fields after its parent's with
// `FieldTable::extending<Sub>(Parent::table(), {...})`, so equality covers every field of the
// class it is asked on, whichever class was compared first. (A subclass that does not override
// `fieldTable()` compares only its parent's fields.)
//
// Equality (`isEqual`): the same object; otherwise the other object must be of the receiver's
// class or a subclass (the table's kind test), and every field must compare equal: objects by
// `isEqual` (both null counts as equal), integers and booleans exactly, floats and doubles
// nearly (|a − b| < max(|a + b| × epsilon, smallest normal), or exactly equal, so infinities
// equal themselves), structures field by field exactly.
// Hash: each field appends words (objects their hash, 0 for null; integers sign-extended; floats
// and doubles a mix of their bit pattern, with −0 hashed as +0; ranges length then location;
// two- and four-double structures a mix per field), combined in order as
// h = h XOR (w + 0x9E3779B97F4A7C15 + (h << 6) + (h >> 2)).
// Nearly-equal reals whose bit patterns differ hash apart; tables with real fields compare
// values that came from the same computation.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"
#include "platform/runtime/geometry.h"

namespace foundation {

/// What a field holds; decides comparison, hash words and coding. Kinds from Range on are
/// structures.
enum class FieldKind : uint8_t {
  Object, Bool, Char, Int16, Int32, Int64, Float, Double, Selector,
  Range, Point, Size, Offset, Rect, EdgeInsets, AffineTransform,
};

/// A method name held by a value (a selector field): equal when the names are equal, hashed as
/// the hash of its name as a string, coded as that string.
struct Selector {
  std::string name;
  friend bool operator==(const Selector&, const Selector&) = default;
};

// The members that ivar-based equality uses for selectors and ranges, and the description
// callback handed to scoped-object hooks.

/// The hash of a selector field: its name's string hash, stored at `words[index]`, `index`
/// advanced by one.
uint64_t selectorHashMember(const Selector& selector, uint64_t* words, size_t& index);
/// A range's two 64-bit words: location, then length.
[[nodiscard]] inline std::pair<uint64_t, uint64_t> rangeRead(const platform::Range& range) {
  return {range.location, range.length};
}
/// Two ranges are equal when both words are.
[[nodiscard]] inline bool rangeEqualityMember(const platform::Range& a, const platform::Range& b) {
  return rangeRead(a) == rangeRead(b);
}
/// "<ClassName>" of `object`; "unknown" without one.
[[nodiscard]] std::string objectDescriptionCallback(const platform::Object* object);

class FieldDescriptor;
/// The descriptor of member `member` of class `C`, coded under `name`. `codingClasses`
/// (object fields only) lists the archive classes accepted when decoding; empty means the
/// declared type's own (NSString for String, ...; any registered class for other types).
template <class C, class T>
[[nodiscard]] FieldDescriptor field(std::string name, T C::*member,
                                    std::vector<std::string> codingClasses = {});

/// One field of a value-object class: its name (the coding key) and typed access to the member.
class FieldDescriptor {
 public:
  using Encode = std::function<void(const platform::Object& object, platform::Coder& coder)>;
  using Decode = std::function<void(platform::Object& object, const platform::Coder& coder)>;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] FieldKind kind() const { return kind_; }
  /// Number of 64-bit words the field adds to the hash (1, 2, 4 or 6).
  [[nodiscard]] size_t hashWords() const;

  /// Replaces the default coding of this field (the per-property encode/decode hooks).
  [[nodiscard]] FieldDescriptor withCoding(Encode encode, Decode decode) &&;

  // Type codes of the devirtualized records (devirtualized_value_object.h): the low five bits
  // give the type (1 object, 3 bool, 6 signed 8-bit, 8 signed 16-bit, 10 signed 32-bit,
  // 12 signed 64-bit, 14 float, 15 double, 16 range, 17 point, 18 size, 19 rectangle,
  // 20 edge insets, 21 offset; 0 for kinds those records cannot hold); 0x20 marks an object
  // that may be nil, 0x40 an object that is a class; 127 and above a field left out of
  // equality, hashing, coding, description and key-value access.
  static constexpr uint8_t kNullable = 0x20;
  static constexpr uint8_t kClassValued = 0x40;
  static constexpr uint8_t kSkipped = 0x80;
  [[nodiscard]] uint8_t typeCode() const { return typeCode_; }
  [[nodiscard]] uint8_t type() const { return typeCode_ >= 127 ? 0 : typeCode_ & 0x1F; }
  [[nodiscard]] bool isSkipped() const { return typeCode_ >= 127; }
  [[nodiscard]] bool isNullable() const { return (typeCode_ & kNullable) != 0 && !isSkipped(); }
  /// Bytes the field occupies: 1 (bool, 8-bit), 2, 4 (32-bit, float), 8, 16 (range, point, size,
  /// offset) or 32 (rectangle, edge insets).
  [[nodiscard]] size_t size() const { return size_; }
  /// Adds flag bits to the type code (kNullable, kClassValued, kSkipped).
  [[nodiscard]] FieldDescriptor withFlags(uint8_t flags) &&;

  /// The field's value as an object: the object itself, a number, or a boxed structure.
  [[nodiscard]] platform::Id boxedValue(const platform::Object& a) const { return box_(a); }
  /// Stores `value`: objects as a copy; numbers through the number's accessor (anything else
  /// stores 0); structures from a boxed value of the field's structure (anything else leaves
  /// the field unchanged).
  void setBoxedValue(platform::Object& a, const platform::Id& value) const { unbox_(a, value); }
  /// Decodes like `decode`, but reports a malformed entry: an object field without the nullable
  /// flag that decodes to null, or a structure entry that is not a boxed value of its structure.
  [[nodiscard]] bool decodeStrict(platform::Object& a, const platform::Coder& coder) const;

  // Used by the bases; `a` and `b` are instances of the table's class.
  [[nodiscard]] bool isEqual(const platform::Object& a, const platform::Object& b) const {
    return equal_(a, b);
  }
  /// Writes `hashWords()` words at `words`.
  void appendHash(const platform::Object& a, uint64_t* words) const { hash_(a, words); }
  void encode(const platform::Object& a, platform::Coder& coder) const;
  void decode(platform::Object& a, const platform::Coder& coder) const;

  template <class C, class T>
  friend FieldDescriptor field(std::string name, T C::*member,
                               std::vector<std::string> codingClasses);

 private:
  std::string name_;
  FieldKind kind_ = FieldKind::Object;
  uint8_t typeCode_ = 0;
  size_t size_ = 8;
  std::function<platform::Id(const platform::Object&)> box_;
  std::function<void(platform::Object&, const platform::Id&)> unbox_;
  std::function<bool(const platform::Object&, const platform::Object&)> equal_;
  std::function<void(const platform::Object&, uint64_t*)> hash_;
  Encode encode_, customEncode_;
  Decode decode_, customDecode_;
};

/// The fields of one class, in order, and the class's kind test.
class FieldTable {
 public:
  template <class C>
  [[nodiscard]] static FieldTable of(std::initializer_list<FieldDescriptor> fields) {
    return FieldTable([](const platform::Object& o) { return dynamic_cast<const C*>(&o) != nullptr; },
                      {}, fields);
  }
  /// `parent`'s fields followed by `fields`.
  template <class C>
  [[nodiscard]] static FieldTable extending(const FieldTable& parent,
                                            std::initializer_list<FieldDescriptor> fields) {
    return FieldTable([](const platform::Object& o) { return dynamic_cast<const C*>(&o) != nullptr; },
                      parent.fields_, fields);
  }

  [[nodiscard]] const std::vector<FieldDescriptor>& fields() const { return fields_; }
  [[nodiscard]] size_t hashWordCount() const { return hashWords_; }
  /// Whether `object` is of the table's class or a subclass.
  [[nodiscard]] bool isInstance(const platform::Object& object) const { return isInstance_(object); }

 private:
  FieldTable(std::function<bool(const platform::Object&)> isInstance,
             std::vector<FieldDescriptor> inherited, std::initializer_list<FieldDescriptor> own);

  std::function<bool(const platform::Object&)> isInstance_;
  std::vector<FieldDescriptor> fields_;
  size_t hashWords_ = 0;
};

/// Equality and hash from the field table; a copy is the object itself.
class KVIvarBasedEqualityObject : public platform::Object {
 public:
  [[nodiscard]] virtual const FieldTable& fieldTable() const = 0;

  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override { return static_cast<size_t>(hashDynamic()); }
  [[nodiscard]] platform::Id copy() const override { return self(); }

  /// Field-wise comparison with an object already known to be of a compatible class.
  [[nodiscard]] bool isEqualDynamic(const platform::Object& other) const;
  /// The combined field hash.
  [[nodiscard]] uint64_t hashDynamic() const;
};

/// Adds keyed coding of the fields and a free-form property storage that takes no part in
/// equality or coding.
class KVValueObject : public KVIvarBasedEqualityObject, public platform::Coding {
 public:
  /// Field names that coding leaves out ("superclass", "hash", "description" and
  /// "debugDescription" are always left out).
  [[nodiscard]] virtual std::set<std::string> propertiesToSkipForCoding() const { return {}; }

  /// Writes every coded field under its name: objects as objects, booleans, 8- to 32-bit
  /// integers as int32, 64-bit integers as int64, floats, doubles, structures as boxed values.
  void encodeWithCoder(platform::Coder& coder) const override;
  /// Reads every coded field back (a missing entry gives null / 0 / a zero structure). Object
  /// fields are decoded with a class check: their declared type's archive class, or the classes
  /// given to `field`.
  void initWithCoder(const platform::Coder& coder);
  /// The archive class name; the class name unless overridden.
  [[nodiscard]] std::string classForCoder() const override { return className(); }

  /// Registers `T` (default-constructible) for decoding under `name`.
  template <class T>
  static void registerForCoding(const std::string& name, const std::string& superclass = "NSObject") {
    platform::Value::registerForCoding();
    platform::CodingRegistry::registerClass(name, superclass, [](const platform::Coder& coder) -> platform::Id {
      auto object = std::make_shared<T>();
      object->initWithCoder(coder);
      return object;
    });
  }

  /// Not thread-safe; null until set.
  [[nodiscard]] const platform::Ref<platform::MutableDictionary>& dynamicPropertyStorage() const {
    return dynamicPropertyStorage_;
  }
  void setDynamicPropertyStorage(platform::Ref<platform::MutableDictionary> storage) {
    dynamicPropertyStorage_ = std::move(storage);
  }

 private:
  [[nodiscard]] std::set<std::string> skippedFields() const;
  platform::Ref<platform::MutableDictionary> dynamicPropertyStorage_;
};

// --- Field descriptors -----------------------------------------------------------------------

namespace detail {

template <class T>
struct IsRef : std::false_type {};
template <class T>
struct IsRef<std::shared_ptr<T>> : std::true_type {
  using Element = T;
};

uint64_t floatHashWord(float value);
uint64_t doubleHashWord(double value);
bool nearlyEqual(float a, float b);
bool nearlyEqual(double a, double b);
uint8_t typeCodeOf(FieldKind kind);
size_t sizeOf(FieldKind kind);
/// Archive class names for an object field of type `T` (e.g. {"NSString"} for String).
std::vector<std::string> defaultCodingClasses(const std::type_info& elementType);

template <class T>
constexpr FieldKind kindOf() {
  if constexpr (IsRef<T>::value) {
    static_assert(std::is_base_of_v<platform::Object, typename IsRef<T>::Element>);
    return FieldKind::Object;
  } else if constexpr (std::is_same_v<T, bool>) {
    return FieldKind::Bool;
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
    return FieldKind::Char;
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 2) {
    return FieldKind::Int16;
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 4) {
    return FieldKind::Int32;
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
    return FieldKind::Int64;
  } else if constexpr (std::is_same_v<T, float>) {
    return FieldKind::Float;
  } else if constexpr (std::is_same_v<T, double>) {
    return FieldKind::Double;
  } else if constexpr (std::is_same_v<T, Selector>) {
    return FieldKind::Selector;
  } else if constexpr (std::is_same_v<T, platform::Range>) {
    return FieldKind::Range;
  } else if constexpr (std::is_same_v<T, platform::Point>) {
    return FieldKind::Point;
  } else if constexpr (std::is_same_v<T, platform::Size>) {
    return FieldKind::Size;
  } else if constexpr (std::is_same_v<T, platform::Offset>) {
    return FieldKind::Offset;
  } else if constexpr (std::is_same_v<T, platform::Rect>) {
    return FieldKind::Rect;
  } else if constexpr (std::is_same_v<T, platform::EdgeInsets>) {
    return FieldKind::EdgeInsets;
  } else if constexpr (std::is_same_v<T, platform::AffineTransform>) {
    return FieldKind::AffineTransform;
  } else {
    static_assert(sizeof(T) == 0, "unsupported value-object field type");
    return FieldKind::Object;
  }
}

/// The doubles of a structure, in field order.
template <class T>
std::vector<double> structDoubles(const T& s) {
  if constexpr (std::is_same_v<T, platform::Point>) return {s.x, s.y};
  else if constexpr (std::is_same_v<T, platform::Size>) return {s.width, s.height};
  else if constexpr (std::is_same_v<T, platform::Offset>) return {s.horizontal, s.vertical};
  else if constexpr (std::is_same_v<T, platform::Rect>) return {s.origin.x, s.origin.y, s.size.width, s.size.height};
  else if constexpr (std::is_same_v<T, platform::EdgeInsets>) return {s.top, s.left, s.bottom, s.right};
  else return {s.a, s.b, s.c, s.d, s.tx, s.ty};
}

}  // namespace detail

template <class C, class T>
FieldDescriptor field(std::string name, T C::*member, std::vector<std::string> codingClasses) {
  using platform::Object;
  constexpr FieldKind kind = detail::kindOf<T>();
  FieldDescriptor d;
  d.name_ = std::move(name);
  d.kind_ = kind;
  d.typeCode_ = detail::typeCodeOf(kind);
  d.size_ = detail::sizeOf(kind);
  auto get = [member](const Object& o) -> const T& { return static_cast<const C&>(o).*member; };
  d.equal_ = [get](const Object& a, const Object& b) {
    const T& x = get(a);
    const T& y = get(b);
    if constexpr (kind == FieldKind::Object) {
      return platform::isEqual(x, y);
    } else if constexpr (kind == FieldKind::Float || kind == FieldKind::Double) {
      return detail::nearlyEqual(x, y);
    } else if constexpr (kind == FieldKind::Range) {
      return rangeEqualityMember(x, y);
    } else {
      return x == y;
    }
  };
  d.hash_ = [get](const Object& a, uint64_t* words) {
    const T& x = get(a);
    if constexpr (kind == FieldKind::Object) {
      words[0] = x ? static_cast<uint64_t>(x->hash()) : 0;
    } else if constexpr (kind == FieldKind::Bool) {
      words[0] = x ? 1 : 0;
    } else if constexpr (std::is_integral_v<T>) {
      // Sign-extended through the signed type of the same width.
      words[0] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<std::make_signed_t<T>>(x)));
    } else if constexpr (kind == FieldKind::Float) {
      words[0] = detail::floatHashWord(x);
    } else if constexpr (kind == FieldKind::Double) {
      words[0] = detail::doubleHashWord(x);
    } else if constexpr (kind == FieldKind::Selector) {
      size_t index = 0;
      selectorHashMember(x, words, index);
    } else if constexpr (kind == FieldKind::Range) {
      const auto [location, length] = rangeRead(x);
      words[0] = length;
      words[1] = location;
    } else {
      size_t i = 0;
      for (double v : detail::structDoubles(x)) words[i++] = detail::doubleHashWord(v);
    }
  };
  d.box_ = [get](const Object& a) -> platform::Id {
    const T& x = get(a);
    if constexpr (kind == FieldKind::Object) {
      return x;
    } else if constexpr (kind == FieldKind::Bool) {
      return platform::boolean(x);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return platform::num(static_cast<long long>(x));
    } else if constexpr (std::is_integral_v<T>) {
      return platform::num(static_cast<unsigned long long>(x));
    } else if constexpr (kind == FieldKind::Float || kind == FieldKind::Double) {
      return platform::num(x);
    } else if constexpr (kind == FieldKind::Selector) {
      return platform::str(x.name);
    } else {
      return platform::Value::with(x);
    }
  };
  d.unbox_ = [member](Object& a, const platform::Id& value) {
    T& x = static_cast<C&>(a).*member;
    if constexpr (kind == FieldKind::Object) {
      using Element = typename detail::IsRef<T>::Element;
      x = value ? std::dynamic_pointer_cast<Element>(value->copy()) : nullptr;
    } else if constexpr (kind == FieldKind::Bool || std::is_integral_v<T> || kind == FieldKind::Float ||
                         kind == FieldKind::Double) {
      auto number = std::dynamic_pointer_cast<platform::Number>(value);
      if constexpr (kind == FieldKind::Bool) {
        x = number && number->boolValue();
      } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        x = number ? static_cast<T>(number->longLongValue()) : T{};
      } else if constexpr (std::is_integral_v<T>) {
        x = number ? static_cast<T>(number->unsignedLongLongValue()) : T{};
      } else {
        x = number ? static_cast<T>(number->doubleValue()) : T{};
      }
    } else if constexpr (kind == FieldKind::Selector) {
      auto name = std::dynamic_pointer_cast<platform::String>(value);
      x = Selector{name ? name->utf8() : std::string()};
    } else {
      auto boxed = std::dynamic_pointer_cast<platform::Value>(value);
      if (const T* s = boxed ? boxed->template get<T>() : nullptr) x = *s;
    }
  };
  if constexpr (kind == FieldKind::Object) {
    if (codingClasses.empty()) {
      codingClasses = detail::defaultCodingClasses(typeid(typename detail::IsRef<T>::Element));
    }
  }
  d.encode_ = [get, key = d.name_](const Object& a, platform::Coder& coder) {
    const T& x = get(a);
    if constexpr (kind == FieldKind::Object) {
      coder.encodeObject(x, key);
    } else if constexpr (kind == FieldKind::Bool) {
      coder.encodeBool(x, key);
    } else if constexpr (kind == FieldKind::Int64) {
      coder.encodeInt64(static_cast<int64_t>(x), key);
    } else if constexpr (std::is_integral_v<T>) {
      coder.encodeInt32(static_cast<int32_t>(x), key);
    } else if constexpr (kind == FieldKind::Float) {
      coder.encodeFloat(x, key);
    } else if constexpr (kind == FieldKind::Double) {
      coder.encodeDouble(x, key);
    } else if constexpr (kind == FieldKind::Selector) {
      coder.encodeObject(platform::str(x.name), key);
    } else {
      coder.encodeObject(platform::Value::with(x), key);
    }
  };
  d.decode_ = [member, key = d.name_, classes = std::move(codingClasses)](Object& a, const platform::Coder& coder) {
    T& x = static_cast<C&>(a).*member;
    if constexpr (kind == FieldKind::Object) {
      x = std::dynamic_pointer_cast<typename detail::IsRef<T>::Element>(coder.decodeObjectOfClasses(classes, key));
    } else if constexpr (kind == FieldKind::Bool) {
      x = coder.decodeBool(key);
    } else if constexpr (kind == FieldKind::Int64) {
      x = static_cast<T>(coder.decodeInt64(key));
    } else if constexpr (std::is_integral_v<T>) {
      x = static_cast<T>(coder.decodeInt32(key));
    } else if constexpr (kind == FieldKind::Float) {
      x = coder.decodeFloat(key);
    } else if constexpr (kind == FieldKind::Double) {
      x = coder.decodeDouble(key);
    } else if constexpr (kind == FieldKind::Selector) {
      auto name = std::dynamic_pointer_cast<platform::String>(coder.decodeObjectOfClasses({"NSString"}, key));
      x = Selector{name ? name->utf8() : std::string()};
    } else {
      auto boxed = std::dynamic_pointer_cast<platform::Value>(coder.decodeObjectOfClasses({"NSValue"}, key));
      const T* s = boxed ? boxed->template get<T>() : nullptr;
      x = s ? *s : T{};
    }
  };
  return d;
}

}  // namespace foundation
