// libFuzzer target: keyed-archive bytes into the user model's unarchiving. What must hold: no
// crash, hang or leak whatever the bytes; a user that comes back builds both dictionaries, which
// serialise as JSON, and archives again into bytes that unarchive to a user of the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "apimodels/user/qm_user.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  QMUser::registerCodingClass();
  auto user = std::dynamic_pointer_cast<QMUser>(
      platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", platform::Data(bytes, size)));
  if (!user) return 0;
  (void)platform::JSONSerialization::stringWithJSONObject(user->toUserDict());
  (void)platform::JSONSerialization::stringWithJSONObject(user->toDirectUserDict());
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(user);
  if (!again) std::abort();
  auto back = std::dynamic_pointer_cast<QMUser>(platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", *again));
  if (!back || back->pk() != user->pk()) std::abort();
  return 0;
}
