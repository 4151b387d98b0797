// What widgetkit's command files share: the two ways a command fails.
#pragma once

#include <cstdio>
#include <string>

/// A usage error: the message on standard error, status 2.
inline int usageError(const std::string& message) {
  std::fprintf(stderr, "widgetkit: %s (see widgetkit --help)\n", message.c_str());
  return 2;
}

/// Refused input: the message on standard error, status 1.
inline int refuse(const std::string& message) {
  std::fprintf(stderr, "widgetkit: %s\n", message.c_str());
  return 1;
}
