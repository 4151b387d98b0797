// libFuzzer target: JSON bytes into the media class's JSON constructor, then every field read back
// through its getter (nested values and lists included). What must hold: no crash or leak, and a
// refused document always comes with a "root object failed to parse" error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apimodels/generated/api_types.h"
#include "platform/core/json.h"
#include "tools/apimodel/value_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Id json = platform::JSONSerialization::JSONObjectWithData(
      std::string_view(reinterpret_cast<const char*>(data), size), platform::JSONSerialization::kFragmentsAllowed);
  if (!json) return 0;
  static const auto store = std::make_shared<ApimodelStore>();
  platform::Ref<platform::Error> error;
  auto media = QMAPIMediaDict::valueWithJSONDictionary(json, store.get(), &error);
  if (!media) {
    if (!error || error->code() != 7) std::abort();
    return 0;
  }
  if (apimodelValueJSON(*media).empty()) std::abort();
  return 0;
}
