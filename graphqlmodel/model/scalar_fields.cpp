// Scalar wrappers (scalar_fields.h).
#include "graphqlmodel/model/scalar_fields.h"

#include <cmath>
#include <limits>

// Reads a date back as whole seconds, checking the range before the conversion, and makes the
// scalar wrappers, sharing instances for booleans and null and creating a new object for the
// others.
int64_t XQDate::fieldValue() const {
  const double seconds = value_ ? value_->timeIntervalSince1970() : 0.0;
  if (std::isnan(seconds)) return 0;
  // 2^63 as a double: the first value beyond the range.
  if (seconds >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // The lower bound itself, -2^63, fits in the type, so the comparison is strict.
  if (seconds < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // The checks above must come first, since converting a NaN or out-of-range double is undefined.
  // The cast drops the fraction: -1.5 gives -1.
  return static_cast<int64_t>(seconds);
}

platform::Ref<XQBool> XQBoolFromNumber(const platform::Number& value) {
  // Made once on first use and never deleted, so the instances stay usable during process exit.
  static const auto* no = new platform::Ref<XQBool>(std::make_shared<XQBool>(*platform::boolean(false)));
  static const auto* yes = new platform::Ref<XQBool>(std::make_shared<XQBool>(*platform::boolean(true)));
  return value.boolValue() ? *yes : *no;
}

platform::Ref<XQInteger> XQIntegerFromNumber(const platform::Number& value) {
  return std::make_shared<XQInteger>(value);
}

platform::Ref<XQLong> XQLongFromNumber(const platform::Number& value) { return std::make_shared<XQLong>(value); }

platform::Ref<XQDouble> XQDoubleFromNumber(const platform::Number& value) { return std::make_shared<XQDouble>(value); }

platform::Ref<XQString> XQStringFromString(platform::Ref<platform::String> value) {
  return std::make_shared<XQString>(std::move(value));
}

const platform::Ref<XQNull>& XQNullValue() {
  static const auto* shared = new platform::Ref<XQNull>(std::make_shared<XQNull>());
  return *shared;
}
