// kvanalytics' core-logger commands: `log` (events through the shared core logger into the
// unified store) and `relog` (the events app extensions stored, moved into it).
#pragma once

#include <memory>
#include <string>
#include <vector>

class KVAnalyticsCoreLogger;
struct CommandLine;  // platform/cli/command_line.h

/// The shared core logger with the analytics queue resumed at once, as a host does once it has
/// started; without `--settings` throttling and the excess purge are off.
std::shared_ptr<KVAnalyticsCoreLogger> kvanalyticsMakeCoreLogger(bool processExtensionEvents, bool holdUploads);
/// Returns once the analytics queue has run everything queued so far and the store committed it;
/// false, with the reason on standard error, when the store cannot be opened, the commit failed or
/// an event handed to the store was not stored.
bool kvanalyticsWaitForCommit();

/// `log --count N [--name NAME] [--payload JSON | --payload-bytes B] [--sync-every K]
/// [--first-seq S]`: exit 0, 1 (output cannot be written), 2 (usage).
int logCommand(const CommandLine& line);
/// `relog`: exit 0, 1.
int relogCommand();
/// `upload [--wait SECONDS]`: exit 0 (nothing failed), 3 (an upload failed and was kept), 1 (the
/// wait ran out or output failed), 2 (usage).
int uploadCommand(const CommandLine& line);
