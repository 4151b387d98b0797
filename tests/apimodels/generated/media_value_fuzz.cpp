// libFuzzer target: JSON bytes into the media class's JSON-object constructor, then every field
// read back through its getter (nested values and lists included). The same bytes also go through
// the JSON-text constructor, which must agree. What must hold: no crash or leak; a refused
// document always comes with a "root object failed to parse" error; both constructors accept the
// same documents, print the same value and fail with the same error chain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apimodels/generated/api_types.h"
#include "platform/formats/json.h"
#include "tools/apimodel/value_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Id json = platform::JSONSerialization::JSONObjectWithData(text, platform::JSONSerialization::kFragmentsAllowed);
  static const auto store = std::make_shared<ApimodelStore>();
  platform::Ref<platform::Error> textError;
  auto fromText = QMAPIMediaDict::valueWithJSONText(text, store.get(), &textError);
  if (!json) {
    if (fromText || !textError || textError->code() != 7) std::abort();
    return 0;
  }
  platform::Ref<platform::Error> error;
  auto media = QMAPIMediaDict::valueWithJSONDictionary(json, store.get(), &error);
  if (!media) {
    if (!error || error->code() != 7 || fromText) std::abort();
    if (apimodelErrorChain(error) != apimodelErrorChain(textError)) std::abort();
    return 0;
  }
  if (!fromText) std::abort();
  const std::string printed = apimodelValueJSON(*media);
  if (printed.empty() || printed != apimodelValueJSON(*fromText)) std::abort();
  return 0;
}
