// Property lists ⇄ objects (`NSPropertyListSerialization`), XML and binary ("bplist00") forms.
// JSON is in json.h.
//
// Types: Dictionary (String keys only), Array, String, Number, Data, Date. Booleans stay
// booleans (<true/>/<false/>), integers stay integers, reals stay reals, so a boolean never
// reads back as 1 nor an integer as 1.0. Null and other classes are not property-list values.
//
// Limits of the format library that callers may meet:
// - dates are stored with whole seconds in XML (as the platform does) and microseconds in
//   binary; dates outside 1901-12-13 … 2069-01-19 are clamped to that range;
// - an unsigned Number above INT64_MAX is written as a real (the writer stores integers as
//   signed 64-bit values; reading accepts the platform's 128-bit form of such values);
// - text holding a NUL character cannot be written (the writer's strings end at NUL), and XML
//   input holding a NUL byte is refused (XML cannot hold one);
// - a binary-list UID (keyed archives) reads as the dictionary {"CF$UID": n}, its XML spelling.
//
// Bad input never throws: reading gives null and an Error (domain "NSCocoaErrorDomain", code
// 3840); writing an invalid object gives null and an Error with code 3851.
#pragma once

#include <string_view>

#include "platform/core/object.h"

namespace platform {

class PropertyListSerialization {
 public:
  enum class Format { XML, Binary };
  // Mutability options for reading.
  static constexpr unsigned kImmutable = 0;
  static constexpr unsigned kMutableContainers = 1;
  static constexpr unsigned kMutableContainersAndLeaves = 2;

  static constexpr const char* kErrorDomain = "NSCocoaErrorDomain";
  static constexpr long long kReadCorruptError = 3840;
  static constexpr long long kWriteInvalidError = 3851;
  /// Arrays and dictionaries nested deeper than this are refused in both directions.
  static constexpr size_t kMaxDepth = 512;

  /// The encoded list, or null with `error` set when `plist` holds a non-property-list value.
  [[nodiscard]] static Ref<Data> dataWithPropertyList(const Id& plist, Format format,
                                                      Ref<Error>* error = nullptr);
  /// Parses either form (told apart by the "bplist00" header); `format` receives the form read.
  [[nodiscard]] static Id propertyListWithData(std::string_view bytes, unsigned options = kImmutable,
                                               Format* format = nullptr, Ref<Error>* error = nullptr);
  [[nodiscard]] static Id propertyListWithData(const Data& data, unsigned options = kImmutable,
                                               Format* format = nullptr, Ref<Error>* error = nullptr);
  [[nodiscard]] static bool isValidPropertyList(const Id& plist);
};

}  // namespace platform
