// Annotation values: kinds, readers, the adder's classification of platform objects and the text
// form.
#include "perfmarkers/mrk_annotation.h"

#include <charconv>
#include <cstdio>

#include "registry/socket_records.h"

namespace halvern::perflogger {

namespace {

// Turns platform objects into typed annotation values, and those values into text. Collecting runs
// a caller's block, which hands in key and object pairs; an object may be transformed, is
// classified by its type, and is kept if a code fits it. A value holds either plain data or a
// retained object, and the typed readers try the plain data first and then the object that matches
// the code.
const char* const kJoin = ",,,";

// The conversion writes no terminating null, so the string is built from the end pointer. Sixteen
// significant digits hide small rounding noise: 0.1 + 0.2 gives 0.3. Such text stays well under 40
// characters, so the buffer cannot run out.
std::string realText(double value) {
  // "%.16g" without the process locale (a host may use a comma as decimal point).
  char buffer[40];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 16);
  return std::string(buffer, result.ptr);
}

// Sorts a number by its type character. Both 'B' and 'c' count as booleans, so a number with the
// signed char type becomes a flag, not an integer. Characters not listed give kNone.
MRKAnnotationValue::Code numberCode(const platform::Number& number) {
  switch (number.objCType()) {
    case 'B':
    case 'c':
      return MRKAnnotationValue::kBoolNumber;
    case 'C':
    case 'I':
    case 'Q':
    case 'S':
    case 'i':
    case 'q':
    case 's':
      return MRKAnnotationValue::kIntegerNumber;
    case 'd':
    case 'f':
      return MRKAnnotationValue::kFloatingNumber;
    default:
      return MRKAnnotationValue::kNone;
  }
}

// The first element alone decides the code, so readers must cope with later elements of another
// type. For 1, "x", 3 the code is kIntegerArray and intArrayValue gives 1, 0, 3. An empty array
// has nothing to judge by and gets kNone.
MRKAnnotationValue::Code arrayCode(const platform::Array& array) {
  if (array.count() == 0) return MRKAnnotationValue::kNone;
  const platform::Id& first = array.objectAtIndex(0);
  if (platform::isKind<platform::String>(first)) return MRKAnnotationValue::kStringArray;
  if (auto number = platform::cast<platform::Number>(first)) {
    switch (numberCode(*number)) {
      case MRKAnnotationValue::kIntegerNumber: return MRKAnnotationValue::kIntegerArray;
      case MRKAnnotationValue::kFloatingNumber: return MRKAnnotationValue::kFloatingArray;
      case MRKAnnotationValue::kBoolNumber: return MRKAnnotationValue::kBoolArray;
      default: break;
    }
  }
  return MRKAnnotationValue::kNone;
}

// Strings get kNone here, because mrkAnnotationValueFromObject turns them into plain text before
// asking.
MRKAnnotationValue::Code objectCode(const platform::Id& object) {
  if (auto number = platform::cast<platform::Number>(object)) return numberCode(*number);
  if (auto array = platform::cast<platform::Array>(object)) return arrayCode(*array);
  return MRKAnnotationValue::kNone;
}

template <typename T, typename F>
std::string joined(const std::vector<T>& items, F text) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Items a, b and c become a,,,b,,,c; an empty list gives an empty string.
    if (i) out += kJoin;
    out += text(items[i]);
  }
  return out;
}

std::string intText(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters plus the terminating null.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
  return buffer;
}

}  // namespace

MRKAnnotationValue MRKAnnotationValue::retained(Code code, platform::Id object) {
  MRKAnnotationValue out;
  // The object must classify as exactly the code claimed; otherwise a default value comes back.
  // The readers below depend on this, since they dereference the cast to Number or Array without
  // testing it.
  if (code < kIntegerNumber || code > kBoolArray || !object || objectCode(object) != code) return out;
  out.code_ = code;
  out.payload_ = std::move(object);
  return out;
}

MRKAnnotationKind MRKAnnotationValue::kind() const {
  if (code_ >= kString && code_ <= kBools) return static_cast<MRKAnnotationKind>(code_);
  // Retained codes are shifted down by 7 into the kind numbering that plain codes use directly.
  // Reordering or inserting codes therefore means adjusting this line and MRKAnnotationKind
  // together.
  if (code_ >= kIntegerNumber && code_ <= kBoolArray) return static_cast<MRKAnnotationKind>(code_ - 7);
  return MRKAnnotationKind::None;
}

int32_t kindOf(const MRKAnnotationValue& value) { return static_cast<int32_t>(value.kind()); }

platform::Id MRKAnnotationValue::object() const {
  if (auto* held = std::get_if<platform::Id>(&payload_)) return *held;
  return nullptr;
}

std::string MRKAnnotationValue::stringValue() const {
  if (auto* held = std::get_if<std::string>(&payload_)) return *held;
  return {};
}

// Readers do not convert between kinds: a value holding a double gives 0 here, just like a stored
// 0, so callers that care must look at the kind first.
int64_t MRKAnnotationValue::intValue() const {
  if (auto* held = std::get_if<int64_t>(&payload_)) return *held;
  if (code_ == kIntegerNumber) return platform::cast<platform::Number>(object())->longLongValue();
  return 0;
}

double MRKAnnotationValue::doubleValue() const {
  if (auto* held = std::get_if<double>(&payload_)) return *held;
  if (code_ == kFloatingNumber) return platform::cast<platform::Number>(object())->doubleValue();
  return 0;
}

bool MRKAnnotationValue::boolValue() const {
  if (auto* held = std::get_if<bool>(&payload_)) return *held;
  if (code_ == kBoolNumber) return platform::cast<platform::Number>(object())->boolValue();
  return false;
}

std::vector<std::string> MRKAnnotationValue::stringArrayValue() const {
  if (auto* held = std::get_if<std::vector<std::string>>(&payload_)) return *held;
  std::vector<std::string> out;
  if (code_ == kStringArray) {
    for (const auto& element : platform::cast<platform::Array>(object())->objects()) {
      // A null element becomes an empty string, so the positions stay those of the array.
      out.push_back(element ? element->description() : std::string());
    }
  }
  return out;
}

namespace {

// The elements of a retained array of numbers, read with `read`; non-numbers read as T().
template <typename T, typename Read>
std::vector<T> numbersOf(const platform::Id& object, Read read) {
  std::vector<T> out;
  for (const auto& element : platform::cast<platform::Array>(object)->objects()) {
    auto number = platform::cast<platform::Number>(element);
    out.push_back(number ? read(*number) : T());
  }
  return out;
}

}  // namespace

std::vector<int64_t> MRKAnnotationValue::intArrayValue() const {
  if (auto* held = std::get_if<std::vector<int64_t>>(&payload_)) return *held;
  if (code_ != kIntegerArray) return {};
  return numbersOf<int64_t>(object(), [](const platform::Number& n) { return static_cast<int64_t>(n.longLongValue()); });
}

std::vector<double> MRKAnnotationValue::doubleArrayValue() const {
  if (auto* held = std::get_if<std::vector<double>>(&payload_)) return *held;
  if (code_ != kFloatingArray) return {};
  return numbersOf<double>(object(), [](const platform::Number& n) { return n.doubleValue(); });
}

std::vector<bool> MRKAnnotationValue::boolArrayValue() const {
  if (auto* held = std::get_if<std::vector<bool>>(&payload_)) return *held;
  if (code_ != kBoolArray) return {};
  return numbersOf<bool>(object(), [](const platform::Number& n) { return n.boolValue(); });
}

std::string mrkAnnotationValueText(const MRKAnnotationValue& value) {
  switch (value.code()) {
    case MRKAnnotationValue::kString: return value.stringValue();
    case MRKAnnotationValue::kInt64: return intText(value.intValue());
    case MRKAnnotationValue::kDouble: return realText(value.doubleValue());
    case MRKAnnotationValue::kBool: return value.boolValue() ? "1" : "0";
    case MRKAnnotationValue::kStrings:
      return joined(value.stringArrayValue(), [](const std::string& s) { return s; });
    case MRKAnnotationValue::kInt64s: return joined(value.intArrayValue(), intText);
    case MRKAnnotationValue::kDoubles: return joined(value.doubleArrayValue(), realText);
    case MRKAnnotationValue::kBools:
      return joined(value.boolArrayValue(), [](bool b) { return std::string(b ? "1" : "0"); });
    // Retained numbers use the object's own description rather than intText or realText, so plain
    // and retained forms of one number need not read alike.
    case MRKAnnotationValue::kIntegerNumber:
    case MRKAnnotationValue::kFloatingNumber:
    case MRKAnnotationValue::kBoolNumber: return value.object()->description();
    case MRKAnnotationValue::kStringArray:
    case MRKAnnotationValue::kIntegerArray:
    case MRKAnnotationValue::kFloatingArray:
    case MRKAnnotationValue::kBoolArray: {
      // The array's own join: each element's description.
      return joined(platform::cast<platform::Array>(value.object())->objects(),
                    [](const platform::Id& element) { return element ? element->description() : std::string(); });
    }
    default: return {};
  }
}

// Null and unsupported objects both end as default values, so a caller tests the code to learn
// whether anything was kept.
MRKAnnotationValue mrkAnnotationValueFromObject(const platform::Id& object) {
  if (!object) return {};
  if (auto text = platform::cast<platform::String>(object)) return MRKAnnotationValue(text->utf8());
  return MRKAnnotationValue::retained(objectCode(object), object);
}

MRKAnnotations mrkCollectAnnotations(const MRKAnnotationAdderBlock& block) {
  MRKAnnotations out;
  if (!block) return out;
  // A program may transform each value before it is classified (socket 0x298CEDEA); a program
  // whose registry does not declare the socket has no transform.
  const auto transforms = socketRecordsIfDeclared<FunctionRecord>(0x298CEDEA);
  // The adder refers to locals of this function, so the block must not keep it beyond its own
  // return. Entries stay in call order, and a repeated key is added again, not replaced.
  block([&out, &transforms](const char* key, const platform::Id& object) {
    if (!key || !object) return;
    platform::Id transformed = object;
    // The first record alone is consulted, and an index of -1 counts as no transform.
    if (!transforms.empty() && transforms.front().function != -1) {
      transformed = XPluginsInvokeFunctionIndex<platform::Id(const platform::Id&)>(transforms.front().function, object);
    }
    // Classification looks at the transformed object, so an unsupported result drops the entry
    // even when the original would have fitted.
    MRKAnnotationValue value = mrkAnnotationValueFromObject(transformed);
    if (value.code() == MRKAnnotationValue::kNone) return;
    out.emplace_back(key, std::move(value));
  });
  return out;
}

}  // namespace halvern::perflogger
