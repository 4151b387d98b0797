// JSON text ⇄ objects (`NSJSONSerialization`). Property lists are in property_list.h.
//
// Reading accepts UTF-8 (a leading byte-order mark is skipped); integers that fit a signed
// 64-bit value become signed Numbers, larger ones unsigned, anything else doubles, correctly
// rounded (so every written real reads back as the same value; one below the least subnormal
// reads as zero, one beyond the largest double refuses the document); a repeated key keeps its
// last value. Bad input never throws: the result is null and `error` (when given)
// receives an Error in "NSCocoaErrorDomain" with code 3840 and an "NSDebugDescription".
//
// Writing accepts Dictionary (string keys only), Array, String, Number and Null; a top-level
// value that is not a collection needs kWritingFragmentsAllowed. Anything else, a NaN or
// infinite number, invalid UTF-8 or nesting deeper than kMaxDepth throws `Exception`
// (kInvalidArgumentException), as the platform's serializer does. Booleans are written as
// true/false, never as 1/0; "/" is escaped as "\/" unless kWritingWithoutEscapingSlashes.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/object.h"

namespace platform {

class JSONSerialization {
 public:
  // Reading options.
  static constexpr unsigned kMutableContainers = 1;
  static constexpr unsigned kMutableLeaves = 2;
  static constexpr unsigned kFragmentsAllowed = 4;
  // Writing options.
  static constexpr unsigned kWritingPrettyPrinted = 1;
  static constexpr unsigned kWritingSortedKeys = 2;
  static constexpr unsigned kWritingFragmentsAllowed = 4;
  static constexpr unsigned kWritingWithoutEscapingSlashes = 8;

  static constexpr const char* kErrorDomain = "NSCocoaErrorDomain";
  static constexpr long long kReadCorruptError = 3840;
  /// Arrays and dictionaries nested deeper than this are refused in both directions.
  static constexpr size_t kMaxDepth = 512;

  [[nodiscard]] static Id JSONObjectWithData(std::string_view bytes, unsigned options = 0,
                                             Ref<Error>* error = nullptr);
  [[nodiscard]] static Id JSONObjectWithData(const Data& data, unsigned options = 0,
                                             Ref<Error>* error = nullptr);
  /// Throws Exception on an object that cannot be written (see above).
  [[nodiscard]] static Ref<Data> dataWithJSONObject(const Id& object, unsigned options = 0);
  /// The same as text.
  [[nodiscard]] static std::string stringWithJSONObject(const Id& object, unsigned options = 0);
  /// Appends `utf8` as a JSON string literal, as the writer writes strings ("/" as "\/" unless
  /// kWritingWithoutEscapingSlashes). Throws Exception when `utf8` is not UTF-8.
  static void appendStringLiteral(std::string& out, std::string_view utf8, unsigned options = 0);
  /// Appends a number as the writer writes it. Throws Exception for NaN and infinities.
  static void appendNumber(std::string& out, const Number& number);
  /// True when `dataWithJSONObject` (without fragments) would succeed.
  [[nodiscard]] static bool isValidJSONObject(const Id& object);
};

}  // namespace platform
