// Session configuration-object factory and its registry look-ups; contracts in
// session_rezadivuzizu.h.
#include "apimodels/session_rezadivuzizu.h"

#include "registry/socket_records.h"
#include "rezadivuzizu/empty_impl.h"

std::shared_ptr<KVRezadiVuzizuAPI> QMMakeSessionRezadiVuzizu(const std::string& userID, const std::string& appDeviceID,
                                                             const std::optional<std::string>& familyDeviceID,
                                                             int32_t unitType, const platform::Id& deferredAnalyticsLogger,
                                                             const platform::Id& provider) {
  auto fromPlugin = [&](std::span<const FunctionRecord> records) -> std::shared_ptr<KVRezadiVuzizuAPI> {
    if (records.empty() || records.front().function == -1) return nullptr;
    return XPluginsInvokeFunctionIndex<QMSessionRezadiVuzizuFactoryFunction>(
        records.front().function, userID, appDeviceID, familyDeviceID, unitType, deferredAnalyticsLogger, provider);
  };
  if (auto made = fromPlugin(socketRecords<FunctionRecord>(0x7E23DFC5))) return made;
  if (auto made = fromPlugin(socketRecords<FunctionRecord>(0x75515291))) return made;
  // Callers rely on an object; each gets its own, as the host app's factory would make one each.
  return std::make_shared<KVRezadiVuzizuEmptyImpl>();
}

platform::Id QMSharedDeferredAnalyticsLogger() { return nullptr; }
