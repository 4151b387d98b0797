/*
 * Answers each typed read from one untyped objectForKey lookup followed by a class check, so a
 * subclass only has to supply the untyped primitives. Nothing is converted: a value of another
 * class reads as null, false or 0. Bulk writes likewise go through the virtual setObject, so they
 * land in whichever store implements the interface.
 */
#include "foundation/user_defaults_interface.h"

namespace foundation {

using platform::cast;
using platform::Ref;

Ref<platform::String> KVUserDefaultsInterface::stringForKey(std::string_view key) const {
  return cast<platform::String>(objectForKey(key));
}
Ref<platform::Array> KVUserDefaultsInterface::arrayForKey(std::string_view key) const {
  return cast<platform::Array>(objectForKey(key));
}
Ref<platform::Dictionary> KVUserDefaultsInterface::dictionaryForKey(std::string_view key) const {
  return cast<platform::Dictionary>(objectForKey(key));
}
Ref<platform::Data> KVUserDefaultsInterface::dataForKey(std::string_view key) const {
  return cast<platform::Data>(objectForKey(key));
}
bool KVUserDefaultsInterface::boolForKey(std::string_view key) const {
  auto number = cast<platform::Number>(objectForKey(key));
  return number && number->boolValue();
}
// The null test covers both an absent key and a value of another class: a stored text "5" gives 0,
// not 5.
long long KVUserDefaultsInterface::integerForKey(std::string_view key) const {
  auto number = cast<platform::Number>(objectForKey(key));
  return number ? number->longLongValue() : 0;
}
float KVUserDefaultsInterface::floatForKey(std::string_view key) const {
  auto number = cast<platform::Number>(objectForKey(key));
  return number ? static_cast<float>(number->doubleValue()) : 0.0f;
}
double KVUserDefaultsInterface::doubleForKey(std::string_view key) const {
  auto number = cast<platform::Number>(objectForKey(key));
  return number ? number->doubleValue() : 0.0;
}

void KVUserDefaultsInterface::setValuesForKeysWithDictionary(const platform::Dictionary& values) {
  values.enumerateKeysAndObjects([this](const platform::Id& key, const platform::Id& value, bool&) {
    // Entries with a non-text key are passed over and the enumeration carries on, since the stop
    // flag is left alone.
    if (auto text = cast<platform::String>(key)) setObject(value, text->utf8());
  });
}

}  // namespace foundation
