// libFuzzer target of the JSON reader (built and run by scripts/fuzz.sh json, not by the tests).
//
// The first input byte picks the reader's options so every option path is explored; the rest is
// the document. Rejections (parse_error, ConversionError) are fine; anything else that escapes,
// a sanitizer report, or a value whose printed text does not read back to the very same value
// (same kinds, same double bits, same text) is a finding. Replay findings as cases in
// json_replay_test.cpp.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/brindle/exception.h"
#include "support/brindle/json.h"

namespace {

// Structural identity: stricter than dynamic's ==, which equates 1 and 1.0 and never NaN.
bool identical(const brindle::dynamic& a, const brindle::dynamic& b) {
  if (a.kind() != b.kind()) return false;
  if (a.isDouble()) {
    const double x = a.getDouble();
    const double y = b.getDouble();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (a.isArray()) {
    const auto& x = a.arrayItems();
    const auto& y = b.arrayItems();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!identical(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.isObject()) {
    const auto& x = a.objectItems();
    const auto& y = b.objectItems();
    if (x.size() != y.size()) return false;
    for (const auto& [key, value] : x) {
      const auto found = y.find(key);
      if (found == y.end() || !identical(found->first, key) || !identical(found->second, value)) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  brindle::json::ParseOptions options;
  options.acceptAnyKeyKind = flags & 1;
  options.integerKeysAsText = flags & 2;
  options.rejectDuplicateKeys = flags & 4;
  options.acceptTrailingComma = flags & 8;
  options.bigIntegersAsDouble = flags & 16;
  options.numbersAsText = flags & 32;
  if (flags & 64) options.maxNestingDepth = 8;

  brindle::dynamic value;
  try {
    value = brindle::parseJson(text, options);
  } catch (const brindle::json::parse_error&) {
    return 0;
  } catch (const brindle::ConversionError&) {
    return 0;
  }
  (void)value.hash();
  // Keys of other kinds are written as their text and may collide with string keys; the round
  // trip holds for string keys only.
  if (!options.acceptAnyKeyKind) {
    const std::string written = brindle::toJson(value);
    brindle::json::ParseOptions readBack;
    readBack.maxNestingDepth = options.maxNestingDepth;
    const brindle::dynamic reread = brindle::parseJson(written, readBack);
    if (!identical(reread, value) || brindle::toJson(reread) != written) std::abort();
  }
  return 0;
}
