// Shared constant-answer plug-in functions and the report of a placeholder that was called.
#include "notificationservice/registry/xplugins_shared.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "notificationservice/registry/xplugins_tables.h"

double XPluginsReturnLargestFiniteDouble() { return std::numeric_limits<double>::max(); }

void XPluginsDoNothing() {}

namespace xplugins {

void placeholderCalled(uint32_t index, const char* subsystem) {
  // A placeholder has no signature of its own, so it cannot answer; reaching one means a
  // component calls a function whose subsystem is not in this build yet.
  std::fprintf(stderr, "plug-in function %u is a placeholder: subsystem \"%s\" is not built yet\n",
               index, subsystem);
  std::abort();
}

}  // namespace xplugins
