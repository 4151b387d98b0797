// Property lists ⇄ objects (`NSPropertyListSerialization`), XML and binary ("bplist00") forms.
// JSON is in json.h.
//
// Types: Dictionary (String keys only), Array, String, Number, Data, Date. Booleans stay
// booleans (<true/>/<false/>), integers stay integers, reals stay reals, so a boolean never
// reads back as 1 nor an integer as 1.0. Null and other classes are not property-list values.
//
// What each form holds:
// - binary (our own writer and reader) holds every value above exactly: any text, NUL and
//   control characters included, dates of any time with sub-second precision, and unsigned
//   Numbers above INT64_MAX in the platform's 16-byte form;
// - XML (libplist underneath) cannot carry text holding U+0000–U+001F other than tab and line
//   feed (a carriage return included, which XML readers turn into a line feed), U+FFFE, U+FFFF
//   or bytes that are not UTF-8, nor dates outside kXMLDateRange (whole seconds are stored, as
//   the platform does); writing such a value fails with code 3851 rather than writing a file
//   that no reader accepts or a shifted date. An unsigned Number above INT64_MAX is written as
//   a real. XML input holding a NUL byte is refused;
// - a binary-list UID (keyed archives) reads as the dictionary {"CF$UID": n}, its XML spelling,
//   and the binary writer writes such a dictionary (0 <= n < 2^32) as a UID.
//
// Bad input never throws: reading gives null and an Error (domain "NSCocoaErrorDomain", code
// 3840); writing an invalid object gives null and an Error with code 3851.
#pragma once

#include <string_view>

#include "platform/objects/object.h"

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
  /// The dates XML can hold: 32-bit seconds around 2001-01-01 00:00:00 UTC.
  static constexpr const char* kXMLDateRange = "1932-12-13 20:45:52 … 2069-01-19 03:14:07 UTC";

  /// The encoded list, or null with `error` set when `plist` holds a non-property-list value.
  [[nodiscard]] static Ref<Data> dataWithPropertyList(const Id& plist, Format format,
                                                      Ref<Error>* error = nullptr);
  /// Parses either form (told apart by the "bplist00" header); `format` receives the form read.
  [[nodiscard]] static Id propertyListWithData(std::string_view bytes, unsigned options = kImmutable,
                                               Format* format = nullptr, Ref<Error>* error = nullptr);
  [[nodiscard]] static Id propertyListWithData(const Data& data, unsigned options = kImmutable,
                                               Format* format = nullptr, Ref<Error>* error = nullptr);
  /// Whether `plist` is made of property-list values only (so the binary form can hold it).
  [[nodiscard]] static bool isValidPropertyList(const Id& plist);
};

}  // namespace platform
