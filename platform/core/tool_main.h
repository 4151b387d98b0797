// How every tool and program begins and refuses its arguments: each main is `runTool`. "--help"
// (or "-h") anywhere prints the usage on standard output and nothing else runs (status 0); a usage
// error prints one line on standard error, "<name>: <problem>; see '<name> --help'", and ends with
// status 2. The whole usage stays for --help: repeating it after every mistake would bury the line
// that says what was wrong. Below the programs (programs/) and the tools (tools/) alike, which
// both begin so. Before anything else it ignores SIGXFSZ (process_settings.h); memory or a thread
// that cannot be had in the body ends the program with one line and status 1
// (resource_exhaustion.h), never by `terminate`.
#pragma once

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "platform/core/process_settings.h"
#include "platform/core/resource_exhaustion.h"

/// A bad argument, thrown from anywhere inside `runTool`'s body.
struct UsageError {
  std::string message;
};

/// Prints the one-line usage error of `name` and gives the usage-error status 2.
inline int printUsageError(const char* name, const std::string& message) {
  std::fprintf(stderr, "%s: %s; see '%s --help'\n", name, message.c_str(), name);
  return 2;
}

/// Whether the arguments ask for the usage ("--help" or "-h" anywhere); if so it is printed.
inline bool printUsageIfAsked(const char* usage, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return true;
    }
  }
  return false;
}

/// A platform error's text, its domain and code beside it ("... (NSCocoaErrorDomain 4)"); "no
/// error given" for null. A template so that tools without the platform layer can include this.
template <typename Error>
std::string errorText(const Error* error) {
  if (error == nullptr) return "no error given";
  return error->localizedDescription() + " (" + error->domain() + " " + std::to_string(error->code()) + ")";
}

/// Runs `body` (which returns the exit status) as the tool `name` with the usage text `usage`.
template <typename Body>
int runTool(const char* name, const char* usage, int argc, char** argv, Body body) {
  platform::ignoreFileSizeLimitSignal();
  if (printUsageIfAsked(usage, argc, argv)) return 0;
  try {
    return body();
  } catch (const UsageError& error) {
    return printUsageError(name, error.message);
  } catch (const std::bad_alloc&) {
    platform::endForLackOfResources("out of memory: the program cannot go on");
  } catch (const std::system_error& error) {
    // What the standard library throws when a thread cannot be started.
    platform::endForLackOfResources("a resource the program needs cannot be had", error.what());
  }
}
