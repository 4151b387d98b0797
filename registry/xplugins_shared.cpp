// Shared constant-answer plug-in functions, socket callers shared by several components, and the
// report of a placeholder that was called.
#include "registry/xplugins_shared.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "registry/socket_records.h"
#include "registry/xplugins_tables.h"

double XPluginsReturnLargestFiniteDouble() { return std::numeric_limits<double>::max(); }

void XPluginsDoNothing() {}

platform::Id XPluginsReturnNil() { return nullptr; }

platform::Id XPluginsCallSocket1941D302() {
  auto records = socketRecords<FunctionRecord>(0x1941D302);
  if (records.empty()) return nullptr;
  return XPluginsInvokeFunctionIndex<platform::Id()>(records.front().function);
}

namespace xplugins {

void placeholderCalled(uint32_t index, const char* subsystem) {
  // A placeholder has no signature of its own, so it cannot answer; reaching one means a
  // component calls a function whose subsystem is not in this build yet.
  std::fprintf(stderr, "plug-in function %u is a placeholder: subsystem \"%s\" is not built yet\n",
               index, subsystem);
  std::abort();
}

}  // namespace xplugins
