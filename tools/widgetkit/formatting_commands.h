// widgetkit's date, count and distance commands (reldate, timer, count, distance in meters,
// format-key, absdate).
#pragma once

#include <string>
#include <vector>

struct CommandLine;  // platform/cli/command_line.h

/// The exit status of the command, or -1 when `command` is none of these (or, for "distance",
/// not the meters form, which takes --metric or --imperial). `args`: the command's words, then its
/// operands; `line`: the command line as runTool read it.
int runFormattingCommand(const std::string& command, const std::vector<std::string>& args, const CommandLine& line);

/// The usage lines of these commands.
extern const char* const kFormattingUsage;
