// kvanalytics' commands over the memory-mapped files: the reliability page file and a counter
// file. Each returns the process's exit status (0, 1 when the file cannot be made, 2 for a usage
// error, whose message it prints with `usageError`).
#pragma once

#include <string>
#include <vector>

struct CommandLine;  // platform/cli/command_line.h

/// Prints "kvanalytics: <message>" and the usage on standard error; returns 2.
int usageError(const std::string& message);
/// Prints "kvanalytics: <message>" on standard error; returns 1.
int failure(const std::string& message);

/// `reliability [--kill] PAIR...`: the PAIRs are `operands`, `line` the command line as runTool
/// read it.
int reliabilityCommand(const std::vector<std::string>& operands, const CommandLine& line);
/// `counters FILE --counters N --version V [--kill] [OP...]`: FILE and the OPs' words are `operands`.
int countersCommand(const std::vector<std::string>& operands, const CommandLine& line);
