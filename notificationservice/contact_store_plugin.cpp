// See contact_store_plugin.h.
#include "notificationservice/contact_store_plugin.h"

#include <cstdlib>

#include "registry/socket_records.h"
#include "platform/intents/intents.h"

// Answers whether contacts may be read by resolving a plug-in object through the registry and
// forwarding the question to the platform's status query, so callers depend on a socket rather
// than on a concrete plug-in.
long QMCNContactStorePlugin::authorizationStatusForEntityType(long entityType) const {
  return static_cast<long>(
      platform::CNContactStore::authorizationStatusForEntityType(static_cast<platform::CNEntityType>(entityType)));
}

platform::Id QMCNContactStorePluginMake() { return std::make_shared<QMCNContactStorePlugin>(); }

long QMCNContactStore::contactsAuthorizationStatus() {
  const auto records = socketRecords<FunctionRecord>(0x4D8D8957);
  if (records.empty()) std::abort();
  platform::Id boxed = XPluginsInvokeFunctionIndex<platform::Id()>(records.front().function);
  const auto* plugin = dynamic_cast<const QMCNContactStorePluginProviding*>(boxed.get());
  // The cast of a missing or foreign object fails; the caller has no status without it.
  if (plugin == nullptr) std::abort();
  // 0 is the contacts entity type; boxed owns the object until return, which keeps the raw pointer
  // valid.
  return plugin->authorizationStatusForEntityType(0);
}
