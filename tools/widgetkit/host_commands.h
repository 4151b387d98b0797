// widgetkit's host-service commands (badge, os-build-code, base36-encode, temp-file,
// block-entry).
#pragma once

#include <string>
#include <vector>

/// The exit status of the command, or -1 when `command` is none of these. `extension`: the
/// badge and temp-file commands play Glancewell's extension instead of the host application.
int runHostCommand(const std::string& command, const std::vector<std::string>& args, bool extension);

/// The usage lines of these commands.
extern const char* const kHostUsage;
