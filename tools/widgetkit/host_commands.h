// widgetkit's host-service commands (badge, os-build-code, base36-encode, temp-file,
// block-entry).
#pragma once

#include <string>
#include <vector>

struct CommandLine;  // platform/cli/command_line.h

/// The exit status of the command, or -1 when `command` is none of these. `args`: the command's
/// words, then its operands; `line`: the command line as runTool read it. `extension`: the badge and temp-file commands play Glancewell's extension
/// instead of the host application.
int runHostCommand(const std::string& command, const std::vector<std::string>& args,
                   const CommandLine& line, bool extension);

/// The usage lines of these commands.
extern const char* const kHostUsage;
