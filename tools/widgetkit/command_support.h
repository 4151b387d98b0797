// What widgetkit's command files share: the two ways a command fails.
#pragma once

#include <cstdio>
#include <string>

#include "platform/cli/tool_main.h"

/// A usage error: one line on standard error, as every tool words it, status 2.
inline int usageError(const std::string& message) { return printUsageError("widgetkit", message); }

/// Refused input: the message on standard error, status 1.
inline int refuse(const std::string& message) {
  std::fprintf(stderr, "widgetkit: %s\n", message.c_str());
  return 1;
}
