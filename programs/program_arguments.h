// How every program walks its own arguments once `runTool` (platform/core/tool_main.h) has
// answered "--help"/"-h" and checked them against the usage: "--" ends the options (each loop
// hands the word at `index` to `endOfOptions`, command_line.h, which gives every word after it as
// an operand), an option that takes a value says so when the value is missing, and a number of
// seconds ("--budget", "--grace") is read and refused the same way in each program. The one-line
// usage error is the tools' own (`printUsageError`).
#pragma once

#include <optional>
#include <string>

#include "platform/core/container.h"
#include "platform/core/tool_main.h"
#include "programs/budget_argument.h"

/// One pass over argv. Each failing call prints the program's usage error and leaves its exit
/// status in `exitCode`; the caller then stops parsing.
struct ArgumentWalk {
  int argc;
  char** argv;
  int (*usageError)(const std::string& message);
  int& exitCode;
  int index = 0;

  /// The argument after `flag`, consumed; nullopt when there is none.
  std::optional<std::string> value(const char* flag) {
    if (index + 1 >= argc) {
      exitCode = usageError(std::string(flag) + " needs a value");
      return std::nullopt;
    }
    return std::string(argv[++index]);
  }

  /// The positive number of seconds after `flag`; nullopt when missing or not such a number.
  std::optional<double> seconds(const char* flag) {
    std::optional<std::string> text = value(flag);
    if (!text) return std::nullopt;
    std::optional<double> parsed = parseBudgetSeconds(*text);
    if (!parsed) exitCode = usageError(std::string(flag) + " takes a positive number of seconds, not '" + *text + "'");
    return parsed;
  }
};

/// A program's options, read the way every program starts: the container root is taken out of
/// the arguments first (`containerRootError` when it has no usable value), then `parse` reads the
/// rest. nullopt with `exitCode` set when the program ends here.
template <typename Options>
std::optional<Options> programOptions(int argc, char** argv, int (*usageError)(const std::string& message),
                                      const char* containerRootError,
                                      std::optional<Options> (*parse)(int argc, char** argv, int& exitCode),
                                      int& exitCode) {
  if (!platform::Container::configureFromArguments(argc, argv)) {
    exitCode = usageError(containerRootError);
    return std::nullopt;
  }
  exitCode = 0;
  return parse(argc, argv, exitCode);
}
