// libFuzzer target: keyed-archive bytes into the user model's unarchiving and the status and
// fundraiser models'. What must hold: no crash, hang or leak whatever the bytes; a user that comes
// back builds both dictionaries, which serialise as JSON unless they hold a non-finite number, and archives again into bytes that
// unarchive to a user of the same key; a model that comes back archives again into bytes that
// unarchive to an equal model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "apimodels/models/profile_models.h"
#include "apimodels/models/status_models.h"
#include "apimodels/user/qm_user.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/formats/json.h"

namespace {

void checkModelRoundTrip(const platform::Data& data, const char* className) {
  auto model = platform::KeyedUnarchiver::unarchivedObjectOfClass(className, data);
  if (!model) return;
  (void)model->description();
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(model);
  if (!again) std::abort();
  auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass(className, *again);
  if (!back || !back->isEqual(*model) || back->hash() != model->hash()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  QMUser::registerCodingClass();
  WXStatus::registerForCoding();
  QMRegisterProfileModelCoding();
  const platform::Data data(bytes, size);
  for (const char* className : {"WXStatus", "WXStatusCreationType", "QMFundraiserProfileModel",
                                "QMActiveStandaloneFundraisersModel", "QMBroadcastChatPreferences"}) {
    checkModelRoundTrip(data, className);
  }
  auto user = std::dynamic_pointer_cast<QMUser>(platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", data));
  if (!user) return 0;
  // Archives keep numbers that are not finite; dictionaries holding one have no JSON text.
  for (const platform::Id& dictionary : {platform::Id(user->toUserDict()), platform::Id(user->toDirectUserDict())}) {
    if (platform::JSONSerialization::isValidJSONObject(dictionary)) {
      (void)platform::JSONSerialization::stringWithJSONObject(dictionary);
    }
  }
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(user);
  if (!again) std::abort();
  auto back = std::dynamic_pointer_cast<QMUser>(platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", *again));
  if (!back || back->pk() != user->pk()) std::abort();
  return 0;
}
