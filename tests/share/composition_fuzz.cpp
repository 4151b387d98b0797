// libFuzzer target of the composition reader (built and run by scripts/fuzz.sh composition, not
// by the tests): the host app reads this file, and a corrupt or hostile one must be rejected with
// an error, never crash. A document that reads must write back to text that reads to the same
// entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "share/sharewell_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::Ref<platform::Error> error;
  std::optional<LMRSharewellEntries> entries = LMRSharewellCache::readComposition(bytes, &error);
  if (!entries) {
    if (!error) std::abort();  // a rejection always says why
    return 0;
  }
  std::optional<std::string> written = platform::JSONEncoder::encodeArray(*entries);
  if (!written) std::abort();
  std::optional<LMRSharewellEntries> again = LMRSharewellCache::readComposition(*written);
  if (!again || again->size() != entries->size()) std::abort();
  for (size_t i = 0; i < entries->size(); ++i) {
    if (!(*again)[i]->isEqual(*(*entries)[i])) std::abort();
  }
  return 0;
}
