// Marker annotations: a string key and a tagged value. Engine code builds values from native
// types (codes 1-8); application code hands platform objects through an annotation adder, which
// keeps numbers and arrays as retained objects (codes 9-15). Every consumer reads a value through
// one of eight kinds, whatever its storage, and can print it as one line of text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/objects/object.h"

namespace halvern::perflogger {

/// The kinds a value is read as. Codes 1-8 are their own kind; codes 9-15 map to kinds 2-8.
enum class MRKAnnotationKind : int32_t {
  None = 0,
  String = 1,
  Int = 2,
  Double = 3,
  Bool = 4,
  StringArray = 5,
  IntArray = 6,
  DoubleArray = 7,
  BoolArray = 8,
};

/// A 32-bit type code and its payload. Copying copies the payload (an object is shared); moving
/// leaves the source empty (code 0).
class MRKAnnotationValue {
 public:
  enum Code : int32_t {
    kNone = 0,
    kString = 1,
    kInt64 = 2,
    kDouble = 3,
    kBool = 4,
    kStrings = 5,
    kInt64s = 6,
    kDoubles = 7,
    kBools = 8,
    kIntegerNumber = 9,
    kFloatingNumber = 10,
    kBoolNumber = 11,
    kStringArray = 12,
    kIntegerArray = 13,
    kFloatingArray = 14,
    kBoolArray = 15,
  };

  MRKAnnotationValue() = default;
  MRKAnnotationValue(std::string value) : code_(kString), payload_(std::move(value)) {}  // NOLINT
  MRKAnnotationValue(const char* value) : MRKAnnotationValue(std::string(value)) {}  // NOLINT
  MRKAnnotationValue(int64_t value) : code_(kInt64), payload_(value) {}  // NOLINT
  MRKAnnotationValue(int value) : MRKAnnotationValue(static_cast<int64_t>(value)) {}  // NOLINT
  MRKAnnotationValue(double value) : code_(kDouble), payload_(value) {}  // NOLINT
  MRKAnnotationValue(bool value) : code_(kBool), payload_(value) {}  // NOLINT
  MRKAnnotationValue(std::vector<std::string> value) : code_(kStrings), payload_(std::move(value)) {}  // NOLINT
  MRKAnnotationValue(std::vector<int64_t> value) : code_(kInt64s), payload_(std::move(value)) {}  // NOLINT
  MRKAnnotationValue(std::vector<double> value) : code_(kDoubles), payload_(std::move(value)) {}  // NOLINT
  MRKAnnotationValue(std::vector<bool> value) : code_(kBools), payload_(std::move(value)) {}  // NOLINT

  /// A retained number or array (codes 9-15). The object must be one that classifies as `code`
  /// (see mrkAnnotationValueFromObject); anything else gives the empty value.
  static MRKAnnotationValue retained(Code code, platform::Id object);

  MRKAnnotationValue(const MRKAnnotationValue&) = default;
  MRKAnnotationValue& operator=(const MRKAnnotationValue&) = default;
  MRKAnnotationValue(MRKAnnotationValue&& other) noexcept
      : code_(std::exchange(other.code_, kNone)), payload_(std::exchange(other.payload_, std::monostate{})) {}
  MRKAnnotationValue& operator=(MRKAnnotationValue&& other) noexcept {
    if (this != &other) {
      code_ = std::exchange(other.code_, kNone);
      payload_ = std::exchange(other.payload_, std::monostate{});
    }
    return *this;
  }

  [[nodiscard]] Code code() const { return code_; }
  [[nodiscard]] MRKAnnotationKind kind() const;

  // Readers by kind; each is meaningful only for a value of that kind (else an empty or zero
  // result).
  [[nodiscard]] std::string stringValue() const;
  [[nodiscard]] int64_t intValue() const;
  [[nodiscard]] double doubleValue() const;
  [[nodiscard]] bool boolValue() const;
  [[nodiscard]] std::vector<std::string> stringArrayValue() const;
  [[nodiscard]] std::vector<int64_t> intArrayValue() const;
  [[nodiscard]] std::vector<double> doubleArrayValue() const;
  [[nodiscard]] std::vector<bool> boolArrayValue() const;
  /// The retained object of codes 9-15, else null.
  [[nodiscard]] platform::Id object() const;

 private:
  Code code_ = kNone;
  std::variant<std::monostate, std::string, int64_t, double, bool, std::vector<std::string>, std::vector<int64_t>,
               std::vector<double>, std::vector<bool>, platform::Id>
      payload_;
};

/// The kind number of a value (0 for none).
[[nodiscard]] int32_t kindOf(const MRKAnnotationValue& value);

/// One line of text for a value: strings as they are, integers "%lld", reals "%.16g", bools
/// "1"/"0", vectors and arrays with their elements joined by ",,,"; numbers of codes 9-11 as their
/// description. Code 0 gives the empty string.
[[nodiscard]] std::string mrkAnnotationValueText(const MRKAnnotationValue& value);

/// Classifies a platform object as an annotation value: a string (code 1 with its text), a number
/// by its type encoding ('B'/'c' code 11; 'C','I','Q','S','i','q','s' code 9; 'd'/'f' code 10),
/// a non-empty array by its first element (a string code 12; a number of code 9/10/11 code
/// 13/14/15). Anything else, including null, gives code 0.
[[nodiscard]] MRKAnnotationValue mrkAnnotationValueFromObject(const platform::Id& object);

struct MRKAnnotation {
  MRKAnnotation() = default;
  MRKAnnotation(std::string key, MRKAnnotationValue value) : key(std::move(key)), value(std::move(value)) {}
  MRKAnnotation(const char* key, MRKAnnotationValue value) : key(key), value(std::move(value)) {}

  std::string key;
  MRKAnnotationValue value;
};
using MRKAnnotations = std::vector<MRKAnnotation>;
/// Produces annotations on demand; the logger evaluates it only when it needs them.
using MRKAnnotationsBlock = std::function<MRKAnnotations()>;

}  // namespace halvern::perflogger

/// The application-layer annotation form: the block is called once with an adder and gives it
/// (C-string key, value object) pairs.
using MRKAnnotationAdder = std::function<void(const char* key, const platform::Id& value)>;
using MRKAnnotationAdderBlock = std::function<void(const MRKAnnotationAdder& add)>;

namespace halvern::perflogger {

/// Runs an adder block into a vector: each (key, object) pair is classified as
/// mrkAnnotationValueFromObject says; a null key, a null object and objects that classify as
/// code 0 add nothing. A null block gives an empty vector.
[[nodiscard]] MRKAnnotations mrkCollectAnnotations(const MRKAnnotationAdderBlock& block);

}  // namespace halvern::perflogger
