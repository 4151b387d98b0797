// Plain records to dictionaries, for the record serialisers of push logging and the model layer:
// optional integers become numbers or nothing, and a value that is absent leaves its key out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/objects/object.h"

/// An optional signed 64-bit integer as records lay it out: the value, then a one-byte flag; the
/// value counts only when the flag is 1.
struct QMOptionalInt64 {
  int64_t value = 0;
  uint8_t engaged = 0;
};

/// The short-key record: d, e, l, p and s optional, i always present.
struct QMShortKeyRecord {
  QMOptionalInt64 d;
  QMOptionalInt64 e;
  int32_t i = 0;
  QMOptionalInt64 l;
  QMOptionalInt64 p;
  QMOptionalInt64 s;
};

/// `QMNumberFromOptionalInt64`: the value as a number when engaged, else null.
[[nodiscard]] platform::Ref<platform::Number> QMNumberFromOptionalInt64(const QMOptionalInt64& value);

/// `QMDictionaryWithNonNilObjects`: a new mutable dictionary holding, for each position below
/// `count` in order, the value under the key of that position when the value is not null (a later
/// equal key replaces an earlier one). Keys of null values are not read.
[[nodiscard]] platform::Ref<platform::MutableDictionary> QMDictionaryWithNonNilObjects(const platform::Id* values,
                                                                                      const platform::Id* keys,
                                                                                      size_t count);

/// `QMShortKeyDictionaryFromRecord`: {"d", "e", "i", "l", "p", "s"} with the absent optional
/// fields left out; "i" is always there.
[[nodiscard]] platform::Ref<platform::Dictionary> QMShortKeyDictionaryFromRecord(const QMShortKeyRecord& record);
