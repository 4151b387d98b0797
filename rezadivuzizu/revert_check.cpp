// The revert checker's entry; contract in revert_check.h.
#include "rezadivuzizu/revert_check.h"

#include "registry/socket_records.h"

void KVRezadiVuzizuRevertCheck(const platform::Id& /*session*/, const std::shared_ptr<KVRezadiVuzizuAPI>& /*rezadivuzizu*/,
                               int32_t /*phase*/, const KVRezadiVuzizuOptionsRef& /*options*/,
                               const platform::Id& /*cache*/) {
  // Everything the check does comes from the socket's plug-in; without one there is nothing to run.
  if (socketRecords<RevertCheckerRecord>(0x68B60309).empty()) return;
}
