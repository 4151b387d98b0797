// kvanalytics' application-layer commands: `app-log` (one application event through the shared
// application analytics object) and `app-time-spent` (time-spent pings, then a resign).
#pragma once

#include <string>
#include <vector>

struct CommandLine;  // platform/cli/command_line.h

/// `app-log NAME [--module M] [--extra JSON-OBJECT] [--immediate]`: exit 0, 1 (the store cannot be
/// opened or output fails), 2 (usage).
int appLogCommand(const std::vector<std::string>& operands, const CommandLine& line);
/// `app-time-spent T...`: exit 0, 1, 2.
int appTimeSpentCommand(const std::vector<std::string>& operands);
