// Coercion of JSON values to integers.
#include "foundation/json_value_coercion.h"

namespace foundation {

int64_t KVInt64FromJSONValue(const platform::Id& value) {
  if (auto n = platform::cast<platform::Number>(value)) return n->longLongValue();
  if (auto s = platform::cast<platform::String>(value)) return s->longLongValue();
  return 0;
}

bool KVIsNumericJSONValue(const platform::Id& value) {
  if (platform::isKind<platform::Number>(value)) return true;
  if (auto s = platform::cast<platform::String>(value)) {
    // Text without a leading number also reads as 0, so zero is accepted just as the exact text
    // "0": "12abc" passes, while "00" and "0.0" do not.
    return s->intValue() != 0 || s->utf8() == "0";
  }
  return false;
}

}  // namespace foundation
