// kvanalytics' `env` command: the process facts and small values analytics reports with events.
#pragma once

#include <string>
#include <vector>

struct CommandLine;  // platform/cli/command_line.h

/// `env [--locale CODE]`: exit status 0, 1 (output failed), 2 (usage).
int envCommand(const CommandLine& line);
