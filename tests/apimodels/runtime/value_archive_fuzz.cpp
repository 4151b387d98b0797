// libFuzzer target: archive bytes into the media and user classes' unarchiving. What must hold: no
// crash, hang or leak whatever the bytes; a value that comes back reads every field, compares equal
// to itself with a stable hash, gives a JSON form or says it has none (or an error), and archives again into bytes that
// unarchive to a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "apimodels/generated/api_types.h"
#include "tools/apimodel/value_json.h"

namespace {

void exercise(const QMAPIValueObjectClass& valueClass, const platform::Data& data) {
  auto value = QMAPIValueObjectUnarchived(valueClass, data);
  if (!value) return;
  try {
    (void)apimodelValueJSON(*value);
  } catch (const ApimodelNoJSONForm&) {
    // Trees keep non-finite numbers; such a value has no JSON form, which is an answer too.
  }
  if (!value->isEqual(*value) || value->hash() != value->hash()) std::abort();
  platform::Ref<platform::Error> error;
  if (!QMAPIValueObjectToJSON(*value, &error) && !error) std::abort();
  (void)QMAPIValueObjectDiffIdentifier(*value);
  auto again = QMAPIValueObjectArchivedData(*value);
  if (!again || !QMAPIValueObjectUnarchived(valueClass, *again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  apimodelRegisterCoding();
  const platform::Data data(bytes, size);
  exercise(QMAPIMediaDict::modelClass(), data);
  exercise(QMAPIUserDict::modelClass(), data);
  return 0;
}
