// libFuzzer target of the JSON reader (built and run by scripts/fuzz-json.sh, not by the tests).
//
// The first input byte picks the reader's options so every option path is explored; the rest is
// the document. Rejections (parse_error, ConversionError) are fine; anything else that escapes,
// a sanitizer report, or a value whose compact text does not read back to the same text is a
// finding. Replay findings as cases in json_replay_test.cpp.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/brindle/exception.h"
#include "support/brindle/json.h"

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
    if (brindle::toJson(brindle::parseJson(written, readBack)) != written) std::abort();
  }
  return 0;
}
