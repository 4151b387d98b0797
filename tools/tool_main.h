// The start and end that the kv tools share: "--help" (or "-h") anywhere prints the usage and
// nothing else runs; a bad argument, thrown as `UsageError` from anywhere in the tool, ends with
// one line naming the tool, a pointer to "--help" and exit status 2.
#pragma once

#include <cstdio>
#include <string>

struct UsageError {
  std::string message;
};

/// Runs `body` (which returns the exit status) as the tool `name` with the usage text `usage`.
template <typename Body>
int runTool(const char* name, const char* usage, int argc, char** argv, Body body) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
  }
  try {
    return body();
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name, error.message.c_str(), name);
    return 2;
  }
}
