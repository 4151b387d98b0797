// What every program does around its extension the way the system does it: checking that the
// image exports its plug-in registry, and ending the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "registry/xplugins.h"

/// Whether the running image exports its registry tables by name (the self-description socket
/// resolves). Without them every component's first registry lookup would end the process, so a
/// program checks this first and says why instead: when they are missing, `program` reports it
/// on standard error.
[[nodiscard]] inline bool registryExportsVisible(const char* program) {
  constexpr int32_t kSelfDescriptionSocket = 0x4CCFDBF5;
  if (XPluginsLookupDataPair(kSelfDescriptionSocket) != nullptr) return true;
  std::fprintf(stderr, "%s: the plug-in registry exports are not visible in this image\n", program);
  return false;
}

/// Ends the process as the system ends an extension: standard output and error are flushed, and
/// no static destructors run while work queued on pool threads may still use process-wide objects.
[[noreturn]] inline void endExtensionProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
