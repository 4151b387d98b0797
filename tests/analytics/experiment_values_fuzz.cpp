// libFuzzer target: the settings dictionary-to-record rule on any property list or JSON document.
// Reading never fails, and a record read from its own dictionary form gives that form again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analytics/analytics_test_plugins.h"
#include "analytics/experiment_values.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"

namespace {

// Set members are written as arrays in no particular order, so arrays compare as sets here.
bool sameForm(const platform::Dictionary& a, const platform::Dictionary& b) {
  if (a.count() != b.count()) return false;
  bool same = true;
  a.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool& stop) {
    platform::Id other = b.objectForKey(key);
    auto array = platform::cast<platform::Array>(value);
    auto otherArray = platform::cast<platform::Array>(other);
    same = array && otherArray ? platform::Set(array->objects()).isEqual(platform::Set(otherArray->objects()))
                               : platform::isEqual(value, other);
    stop = !same;
  });
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  analytics_test::reset();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::Id read = platform::PropertyListSerialization::propertyListWithData(bytes);
  if (!read) read = platform::JSONSerialization::JSONObjectWithData(bytes);
  KVAnalyticsExperimentValues values = KVAnalyticsExperimentValuesFromDictionary(platform::cast<platform::Dictionary>(read));
  auto form = KVAnalyticsExperimentValuesDictionary(values);
  auto again = KVAnalyticsExperimentValuesDictionary(KVAnalyticsExperimentValuesFromDictionary(form));
  if (!sameForm(*form, *again)) std::abort();
  (void)platform::PropertyListSerialization::dataWithPropertyList(form, platform::PropertyListSerialization::Format::XML);
  return 0;
}
