// kvanalytics' unified-store commands and the settings record the tool's registry hands to
// analytics through the settings-override socket.
#pragma once

#include <string>
#include <vector>

#include "analytics/experiment_values.h"

struct CommandLine;  // platform/cli/command_line.h

/// The record `--settings FILE` chose (the shared-default values until then).
void kvanalyticsSetSettings(const KVAnalyticsExperimentValues& values);
/// Whether `--settings FILE` chose a record.
[[nodiscard]] bool kvanalyticsSettingsGiven();
/// The settings-override function of the tool's registry (socket 0x50133D15).
KVAnalyticsExperimentValues kvanalyticsSettingsOverride();

/// `store open | insert | fetch | purge`: exit status 0, 1 (store cannot be opened), 2 (usage).
/// `command` is the command's words ("store" or "store", "insert"), `line` the command line as
/// runTool read it.
int storeCommand(const std::vector<std::string>& command, const std::vector<std::string>& operands,
                 const CommandLine& line);
/// The unified store's rows as dump lines; false when the database exists but cannot be read.
bool dumpUnifiedStore();

/// Tells that the unified store cannot be opened, with its path and why (a full disk: "No space
/// left on device"), or in its place the line of a container root that cannot be used, told once;
/// status 1.
int cannotOpen();
int usageError(const std::string& message);
int failure(const std::string& message);

/// Holds uploads for the rest of the process (the upload set-up done, then paused), so that only
/// `kvanalytics upload` ever sends: the store, log and relog commands keep what they store.
void kvanalyticsHoldUploads();
