// Shared constant-answer plug-in functions, socket callers shared by several components, and the
// report of a placeholder that was called.
#include "registry/xplugins_shared.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "registry/xplugins_tables.h"

double XPluginsReturnLargestFiniteDouble() { return std::numeric_limits<double>::max(); }

void XPluginsDoNothing() {}

platform::Id XPluginsReturnNil() { return nullptr; }

namespace {
XPLUGINS_SOCKET_RECORDS_ACCESSOR(1941D302, int32_t)
}  // namespace

platform::Id XPluginsCallSocket1941D302() {
  auto records = XPluginsDataForSocket1941D302();
  if (records.empty()) return nullptr;
  return XPluginsInvokeFunctionIndex<platform::Id()>(records.front());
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
