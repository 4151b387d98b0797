// kvsession: the session, storage and device-id tool of the shared core.
//
//   kvsession [--container-root DIR] COMMAND ARG...
//
// The mrk-* commands drive the marker logging-policy store (the Cairn stack that moves the
// policy's values from the standard user defaults into one keyed-archive file per key under
// Application Support "mrk/"), whatever the switches that choose it say.
//
// Exit status: 0 when the command did its work; 1 when it failed (no value, a write that did not
// land, a value that JSON cannot show); 2 on a usage error.
#include <iostream>
#include <string>
#include <vector>

#include "platform/core/container.h"
#include "platform/core/json.h"
#include "platform/dispatch/queue.h"
#include "session/cairn/cairn_stacks.h"

namespace {

constexpr const char* kUsage =
    "usage: kvsession [--container-root DIR] COMMAND ARG...\n"
    "\n"
    "Session, storage and device-id tool (container from --container-root, KV_CONTAINER_ROOT or\n"
    "$HOME/.kv-container).\n"
    "\n"
    "marker logging-policy store (standard user defaults -> files in Application Support mrk/):\n"
    "  mrk-get KEY [--files-to-defaults]        print the value as JSON\n"
    "  mrk-set KEY JSON [--files-to-defaults]   store a JSON value (not null); returns once stored\n"
    "  mrk-remove KEY [--files-to-defaults]     remove the value\n"
    "  --files-to-defaults migrates the other way: files -> standard user defaults.\n"
    "\n"
    "Exit status: 0; 1 when there is no value or a write failed; 2 on a usage error.\n";

struct UsageError {
  std::string message;
};

std::string describeError(const platform::Ref<platform::Error>& error) {
  if (!error) return "unknown error";
  return "domain " + error->domain() + ", code " + std::to_string(error->code());
}

/// Sends `value` (null removes) and flushes; runs the main queue until both completed.
platform::Ref<platform::Error> storeAndFlush(const QMCairnKeyValueDataStore& store, const platform::Id& value,
                                             const std::string& key) {
  auto state = std::make_shared<std::pair<int, platform::Ref<platform::Error>>>(0, nullptr);
  store.container()->sendValue(value, key, [state](const platform::Ref<platform::Error>& error) {
    if (error && !state->second) state->second = error;
  });
  store.container()->flushWithCompletionScheduler(store.scheduler(), [state](const platform::Ref<platform::Error>& error) {
    if (error && !state->second) state->second = error;
    state->first = 1;
  });
  platform::dispatch::runMainQueueUntil([state] { return state->first == 1; }, 30ULL * 1000 * 1000 * 1000);
  if (state->first != 1 && !state->second) {
    state->second = platform::Error::withDescription("kvsession", 1, "the flush did not complete in 30 s");
  }
  return state->second;
}

int runMarkerCommand(const std::string& command, std::vector<std::string> args) {
  bool filesToDefaults = false;
  std::vector<std::string> operands;
  for (auto& arg : args) {
    if (arg == "--files-to-defaults") {
      filesToDefaults = true;
    } else {
      operands.push_back(std::move(arg));
    }
  }
  const size_t expected = command == "mrk-set" ? 2 : 1;
  if (operands.size() != expected) {
    throw UsageError{command + " takes " + (expected == 2 ? "KEY and JSON" : "KEY")};
  }
  platform::Id value;
  if (command == "mrk-set") {
    value = platform::JSONSerialization::JSONObjectWithData(operands[1],
                                                            platform::JSONSerialization::kFragmentsAllowed);
    if (!value || platform::isKind<platform::Null>(value)) {
      throw UsageError{"mrk-set needs a JSON value other than null: " + operands[1]};
    }
  }
  auto store = QMCairnMakeMarkerLoggingPolicyStore(filesToDefaults ? QMCairnMigrationDirection::FilesToDefaults
                                                                   : QMCairnMigrationDirection::DefaultsToFiles);
  const std::string& key = operands[0];
  if (command == "mrk-get") {
    platform::Ref<platform::Error> error;
    auto stored = store->container()->objectForKey(key, &error);
    if (!stored) {
      std::cerr << "kvsession: no value for key \"" << key << "\" (" << describeError(error) << ")\n";
      return 1;
    }
    try {
      std::cout << platform::JSONSerialization::stringWithJSONObject(
                       stored, platform::JSONSerialization::kWritingFragmentsAllowed |
                                   platform::JSONSerialization::kWritingSortedKeys |
                                   platform::JSONSerialization::kWritingWithoutEscapingSlashes)
                << "\n";
    } catch (const platform::Exception&) {
      std::cerr << "kvsession: the value of \"" << key << "\" has no JSON form: " << stored->description() << "\n";
      return 1;
    }
    return 0;
  }
  auto error = storeAndFlush(*store, value, key);
  if (error) {
    std::cerr << "kvsession: " << command << " \"" << key << "\" failed (" << describeError(error) << ")\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!platform::Container::configureFromArguments(argc, argv)) {
    std::cerr << "kvsession: --container-root needs a directory\n" << kUsage;
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  try {
    if (args.empty()) throw UsageError{"no command"};
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "mrk-get" || command == "mrk-set" || command == "mrk-remove") {
      return runMarkerCommand(command, std::move(args));
    }
    throw UsageError{command.size() > 1 && command[0] == '-' ? "unknown option " + command
                                                             : "unknown command " + command};
  } catch (const UsageError& e) {
    std::cerr << "kvsession: " << e.message << "\n" << kUsage;
    return 2;
  }
}
