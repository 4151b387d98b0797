// The report of a placeholder function that was called. Only test registries hold placeholders
// (a program's manifest may not), so only their executables link this file.
#include <cstdio>
#include <cstdlib>

#include "registry/xplugins_tables.h"

namespace xplugins {

void placeholderCalled(uint32_t index, const char* subsystem) {
  // A placeholder has no signature of its own, so it cannot answer; reaching one means a
  // component calls a function whose subsystem is not in this build.
  std::fprintf(stderr, "plug-in function %u is a placeholder: subsystem \"%s\" is not built yet\n",
               index, subsystem);
  std::abort();
}

}  // namespace xplugins
