// Record-to-dictionary conversions; contracts in record_dictionaries.h.
#include "foundation/record_dictionaries.h"

// Flag values such as 2 or 255 read as absent just like 0, while an engaged zero still becomes a
// number. The null result is what later makes QMDictionaryWithNonNilObjects leave the key out.
platform::Ref<platform::Number> QMNumberFromOptionalInt64(const QMOptionalInt64& value) {
  // Only the flag value 1 engages the value: the record's byte may hold anything else when unset.
  if (value.engaged != 1) return nullptr;
  return platform::Number::withLongLong(value.value);
}

platform::Ref<platform::MutableDictionary> QMDictionaryWithNonNilObjects(const platform::Id* values,
                                                                        const platform::Id* keys, size_t count) {
  auto dictionary = platform::MutableDictionary::make();
  for (size_t index = 0; index < count; ++index) {
    if (values[index]) dictionary->setObject(values[index], keys[index]);
  }
  return dictionary;
}

platform::Ref<platform::Dictionary> QMShortKeyDictionaryFromRecord(const QMShortKeyRecord& record) {
  // Values and keys pair up by position, so a new field needs its key at the same index below.
  // With only e engaged, holding 5, and i at 0, the result is e: 5 and i: 0.
  const platform::Id values[] = {
      QMNumberFromOptionalInt64(record.d), QMNumberFromOptionalInt64(record.e),
      platform::Number::withInt(record.i), QMNumberFromOptionalInt64(record.l),
      QMNumberFromOptionalInt64(record.p), QMNumberFromOptionalInt64(record.s)};
  const platform::Id keys[] = {platform::str("d"), platform::str("e"), platform::str("i"),
                               platform::str("l"), platform::str("p"), platform::str("s")};
  // The count must match both arrays: a larger one reads past their ends, a smaller one drops the
  // last keys.
  return QMDictionaryWithNonNilObjects(values, keys, 6);
}
