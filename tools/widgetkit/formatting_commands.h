// widgetkit's date, count and distance commands (reldate, timer, count, distance in meters,
// format-key, absdate).
#pragma once

#include <string>
#include <vector>

/// The exit status of the command, or -1 when `command` is none of these (or, for "distance",
/// not the meters form, which takes --metric or --imperial). `args`: the command's words, then its
/// operands; `options`: its own options as the command line was read, each value after its option.
int runFormattingCommand(const std::string& command, const std::vector<std::string>& args,
                         const std::vector<std::string>& options);

/// The usage lines of these commands.
extern const char* const kFormattingUsage;
