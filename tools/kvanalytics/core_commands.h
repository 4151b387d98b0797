// kvanalytics' core-logger commands: `log` (events through the shared core logger into the
// unified store) and `relog` (the events app extensions stored, moved into it).
#pragma once

#include <string>
#include <vector>

/// `log --count N [--name NAME] [--payload JSON | --payload-bytes B] [--sync-every K]
/// [--first-seq S]`: exit 0, 1 (output cannot be written), 2 (usage).
int logCommand(const std::vector<std::string>& args);
/// `relog`: exit 0, 1, 2.
int relogCommand(const std::vector<std::string>& args);
/// `upload [--wait SECONDS]`: exit 0 (nothing failed), 3 (an upload failed and was kept), 1 (the
/// wait ran out or output failed), 2 (usage).
int uploadCommand(const std::vector<std::string>& args);
