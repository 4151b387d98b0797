// The provider object of socket 0x13047F54; contract in provider_object.h.
#include "rezadivuzizu/provider_object.h"

#include "registry/socket_records.h"

platform::Id QMCallSocketFirstPlugin() {
  auto records = socketRecords<FunctionRecord>(0x13047F54);
  if (records.empty() || records.front().function == -1) return nullptr;
  return XPluginsInvokeFunctionIndex<QMSocketFirstPluginFunction>(records.front().function);
}
