// Shared constant-answer plug-in functions and socket callers shared by several components. The
// report of a called placeholder (test registries only) is in xplugins_placeholder.cpp.
#include "registry/xplugins_shared.h"

#include <limits>

#include "registry/socket_records.h"

double XPluginsReturnLargestFiniteDouble() { return std::numeric_limits<double>::max(); }

void XPluginsDoNothing() {}

platform::Id XPluginsReturnNil() { return nullptr; }

platform::Id XPluginsReturnNilForObject(const platform::Id&) { return nullptr; }

platform::Id XPluginsCallSocket1941D302() {
  auto records = socketRecords<FunctionRecord>(0x1941D302);
  if (records.empty()) return nullptr;
  return XPluginsInvokeFunctionIndex<platform::Id()>(records.front().function);
}
