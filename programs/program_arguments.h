// How every program reads its own arguments once `runTool` (platform/cli/tool_main.h) has
// answered "--help"/"-h" and read them against the usage (command_line.h): each program takes its
// operands and its options from that reading (`toolCommandLine()`: each option asked by its name,
// the last of a repeated one winning, every word after "--" an operand), and a number of
// seconds ("--budget", "--grace") is read and refused the same way in each program. The one-line
// usage error is the tools' own (`printUsageError`).
#pragma once

#include <optional>
#include <string>

#include "platform/app/container.h"
#include "platform/cli/tool_main.h"
#include "programs/budget_argument.h"

/// The positive number of seconds `text` given to `flag`; nullopt, with the program's usage error
/// printed and its status left in `exitCode`, when it is no such number.
inline std::optional<double> secondsArgument(const std::string& flag, const std::string& text,
                                             int (*usageError)(const std::string& message), int& exitCode) {
  std::optional<double> parsed = parseBudgetSeconds(text);
  if (!parsed) exitCode = usageError(flag + " takes a positive number of seconds, not '" + text + "'");
  return parsed;
}

/// `text` given to `flag` when it is not empty; nullopt, with the program's usage error ("--flag
/// needs a non-empty value, not ''") printed and its status left in `exitCode`, when it is: an empty
/// value is a bad value wherever it stands, before a good one too.
inline std::optional<std::string> nonEmptyArgument(const std::string& flag, const std::string& text,
                                                   int (*usageError)(const std::string& message), int& exitCode) {
  if (text.empty()) {
    exitCode = usageError(flag + " needs a non-empty value, not ''");
    return std::nullopt;
  }
  return text;
}

/// A program's options, read the way every program starts from the command line as runTool read
/// it: the container root first (refused, with the one wording of Container, when a value is empty), then `parse`
/// reads the rest (asking for its own options by name). nullopt with
/// `exitCode` set when the program ends here.
template <typename Options>
std::optional<Options> programOptions(int (*usageError)(const std::string& message),
                                      std::optional<Options> (*parse)(const CommandLine& line, int& exitCode),
                                      int& exitCode) {
  if (auto bad = platform::Container::setRootFromArguments(toolCommandLine().all(platform::Container::kRootArgument))) {
    exitCode = usageError(*bad);
    return std::nullopt;
  }
  exitCode = 0;
  return parse(toolCommandLine(), exitCode);
}
