// kvsession: the session layer of a container from the command line, through the same calls the
// programs use. `keychain-item` loads, saves or removes a keychain entry through an item
// controller, named as the extension names its session entry (service "graph" of the containing
// app's bundle) unless told otherwise. Secrets are read from standard input only, so they never
// show in argument lists or shell histories, and they are never printed: a loaded item prints as
// its description, which shows the secret and the generic access token as "<redacted>".
//
// The mrk-* commands drive the marker logging-policy store (the Cairn stack that moves the
// policy's values from the standard user defaults into one keyed-archive file per key under
// Application Support "mrk/"), whatever the switches that choose it say.
//
// `defaults` reads and writes scoped defaults over the app group's user defaults (per user, or the
// device's) in one process, so later operations see what earlier ones wrote through the same
// caching containers; `sessiondata` writes, reads and clears the host app's session data.
// `deviceid app` prints the app device id as the programs find (or make) it; `deviceid family`,
// `report` and `regenerate` show the family device id, its access report and its server-driven
// regeneration. `access queries` shows the keychain items an access-library request query names;
// the other `access` commands fetch, save and remove account and device items through the
// library (tokens and ids only through standard input, never printed for accounts).
// `tarnel` starts and stops the debug logging session (its token read from standard input only,
// kept in the keychain and never printed), switches real-time upload and prints the state.
//
// Exit status: 0 on success; 1 when the operation fails ("<domain> <code>: <message>" on standard
// error, for the access operations one JSON line per error; for mrk-get also a missing value; no
// app group; no session data to read); 2 for usage errors.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apimodels/user/qm_user.h"
#include "foundation/host_app_identity.h"
#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/app/container_stores.h"
#include "platform/cli/tool_main.h"
#include "platform/dispatch/queue.h"
#include "platform/files/file_system.h"
#include "platform/files/lock_wait.h"
#include "platform/formats/json.h"
#include "platform/keychain/keychain.h"
#include "platform/process/diagnostics.h"
#include "session/accesslibrary/access_library.h"
#include "session/app_device_id.h"
#include "session/cairn/cairn_stacks.h"
#include "session/device_defaults.h"
#include "session/deviceid/family_device_id.h"
#include "session/keychain/keychain_item.h"
#include "session/session_data.h"
#include "session/tarnel.h"

namespace kc = platform::keychain;
using platform::Ref;

namespace {

constexpr const char* kUsage = R"(usage: kvsession [--container-root DIR] COMMAND ...

Commands:
  keychain-item [--service NAME] [--bundle app|main|none] [--user ID] [--generic JSON]
                load|save|remove
      The keychain entry of service NAME (default "graph") for the bundle: "app", the default,
      is the app that contains the main bundle, as the extension finds it ("<App>.app" two
      levels above "<App>.app/PlugIns/<Extension>.appex", else the main bundle); "main" is the
      main bundle; "none" is no bundle. NAME is "graph" (kept per app: "<bundle id>.graph") or
      "com.halvern.deviceid"; any other name, or "graph" without a bundle identifier, names no
      entry and fails with KVKeychainErrorDomain 2. --user ID makes ID the entry's account.
    load     prints the entry's item; a missing entry prints the empty item
    save     writes the entry (replacing it): the secret value is read from standard input (one
             final newline is not part of it; empty input saves no secret), the generic data
             from --generic (a JSON object)
    remove   removes the entry
  mrk-get KEY [--files-to-defaults]
      The marker logging-policy store's value of KEY, printed as JSON. The store moves values
      from the standard user defaults into one keyed-archive file per key under the program's
      Application Support "mrk/" (with --files-to-defaults, the other way) as they are read.
  mrk-set KEY JSON [--files-to-defaults]
      Stores a JSON value (not null) and returns once it is stored.
  mrk-remove KEY [--files-to-defaults]
      Removes the value.
  Keys are file names with "/", "%", a leading "." and control bytes written as %XX.
  defaults OP...
      Scoped defaults over the app group's user defaults, the operations in order in one process:
        get USER KEY         prints the value as JSON, or null
        set USER KEY JSON    stores a JSON value (null removes)
        remove USER KEY
      USER is a user id (its keys are stored as "<id>-<key>"; the first one also runs the one-time
      copy of user-scoped keys from the standard defaults) or "-" for the device defaults. Before
      the tool ends, every write has reached the user defaults file; a write that did not (a
      full disk) fails (exit 1) on one line with the reason. A value that is no property list
      (a null inside an array or object) is refused (exit 1) and nothing is stored for it.
  sessiondata [--kind N] write PK... | read | clear
      The host app's session data of kind N (default 0, the host-app kind of the main app) in the
      app group's user defaults. write stores the users in order and prints "serial_size N"
      (the archive's length in bytes); read prints the users' ids, one a line (exit 1 when no
      session data is stored or it does not decode); clear removes it.
  deviceid family
      Finds the app device id as "deviceid app" does (which starts the family device id's set-up)
      and prints the family device id shared by the maker's apps (an empty line when this bundle
      may not have one).
  deviceid report
      The same, then prints the family device id's access report of this run: each
      "phoneid_update" event as one JSON line {"event", "payload", "extra"} (extra null when
      absent). Nothing is printed when there is nothing to report.
  deviceid regenerate FILE...
      The same access, then hands each FILE's JSON (a logging-upload response) to the server-driven
      regeneration, and prints its events as report does. Regeneration happens once per run.
  deviceid app
      Prints the app device id of the main bundle's host-app kind: the app group's copy, else
      the keychain's (service "unique_id", copied back into the app group), else a new upper-case
      UUID stored in both. When the keychain cannot be read (for example before the first
      unlock) the id printed is this run's alone, nothing is stored, and the exit status is 1.
  access queries --apps FLAGS (--credentials FLAGS [--user ID] | --types FLAGS)
      The keychain items an access-library request query names, one JSON object a line in the
      order the library visits them (apps ascending, then kinds ascending):
      {"service", "account", "group", "appSource", "credentialSource"} for accounts (account null
      without --user), {"service", "group", "appSource", "itemType"} for device items; then
      {"markerValue": …}, the request's marker value. FLAGS are sets of bits, decimal or 0x hex:
      apps 1 … 64 (2 the parent product, 64 this one); credentials 1 active, 2 inactive logged in,
      4 saved, 8 admined; types 1 device id, 2 machine id, 4 linking eligibility. Other bits
      name nothing.
  access fetch-accounts --apps FLAGS --credentials FLAGS [--user ID] [--caller NAME]
                        [--context TEXT] [--events]
      The account items the access library hands this caller, one JSON object a line:
      {"userID", "appSource", "credentialSource", "genericKeys"} (never a token). A fetch without
      --caller is refused. With no access-control provider (as in the programs) only the running
      app's own accounts are read; other apps' are refused with code 2.
  access remove-accounts --apps FLAGS --credentials FLAGS [--user ID] [--caller NAME]
                         [--context TEXT] [--events]
      Removes the named account items of the running app (a missing item is no error).
  access save-account --apps FLAGS --credentials FLAGS --user ID [--events]
      Saves the auth token read from standard input (one final newline is not part of it) as the
      account of user ID; the request must name exactly one item, of the running app.
  access fetch-devices --apps FLAGS --types FLAGS [--caller NAME] [--context TEXT] [--events]
      The device items, one JSON object a line: {"idString", "appSource", "itemType"}. The
      caller is "kvsession" unless --caller names another.
  access save-device --apps FLAGS --types FLAGS [--events]
      Saves the id read from standard input as the one device item the request names.
  The access commands use the main bundle and containers as the programs do. Each error is one
  JSON line {"domain", "code", "description"} on standard error. --events gives the library a
  configuration of this tool's own (acting as the app whose bundle identifiers hold the main
  bundle's; app-installed rule kept; no migration) whose event logger prints each event as
  {"v2", "app", "credential", "deviceItem", "kind", "location"} on standard error ("location":
  the request's --context, null for a request that has none).
  tarnel start | stop | rt on | rt off | status
      The debug logging session of this program ("tarnelConfig.plist" in its analytics directory,
      the token in the keychain). start reads the session token from standard input (one final
      newline is not part of it; empty input is refused) and starts the session; stop ends it and
      removes the token; rt on/off switches real-time upload; status prints
      {"isSessionStarted": …, "isRTUploadEnabled": …, "hasToken": …}. The token is never printed.
      A state that could not be stored fails (exit 1) with the memory state changed.

Environment: KV_CONTAINER_ROOT, KV_MAIN_BUNDLE (the main bundle's folder), KV_KEYCHAIN_ACCESS_GROUPS,
KV_KEYCHAIN_LOCK_STATE (unlocked, locked, before-first-unlock), KV_INSTALLED_URL_SCHEMES (URL
schemes of the other apps the device plays as installed, comma-separated), KV_ANALYTICS_DEBUG_LOG
(1: the analytics debug log's dictionaries as JSON lines on standard error).
)";

struct ItemOptions {
  std::string service = kKVKeychainSessionService;
  std::string bundle = "app";
  std::optional<std::string> user;
  Ref<platform::Dictionary> generic;
  std::string action;
};

/// The action (the operand) and the options of keychain-item (of one given twice, the last).
ItemOptions parseKeychainItem(const std::vector<std::string>& actions, const CommandLine& line) {
  ItemOptions o;
  for (const GivenOption& given : line.given) {  // each in order: the last of a repeated one wins
    const std::string& arg = given.name;
    if (!given.value) continue;  // (every option of keychain-item takes a value)
    const std::string& value = *given.value;
    if (arg == "--service") {
      o.service = value;
    } else if (arg == "--bundle") {
      o.bundle = value;
      if (o.bundle != "app" && o.bundle != "main" && o.bundle != "none") {
        throw UsageError{"--bundle needs one of app, main, none, not '" + o.bundle + "'"};
      }
    } else if (arg == "--user") {
      o.user = value;
      if (o.user->empty()) throw UsageError{"--user needs a user id, not ''"};
    } else if (arg == "--generic") {
      o.generic = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(value));
      if (!o.generic) throw UsageError{"--generic: not a JSON object: '" + value + "'"};
    }
  }
  for (const std::string& action : actions) {
    if (action != "load" && action != "save" && action != "remove") {
      throw UsageError{"keychain-item: unknown argument \"" + action + "\""};
    }
    if (!o.action.empty()) throw UsageError{"more than one action (" + o.action + ", " + action + ")"};
    o.action = action;
  }
  if (o.action.empty()) throw UsageError{"keychain-item needs an action: load, save or remove"};
  if (o.generic && o.action != "save") throw UsageError{"--generic belongs to save"};
  return o;
}

/// The secret on standard input; more than the keychain takes is bad input.
kc::SecretBytes secretFromStandardInput() {
  Ref<platform::Error> error;
  std::optional<kc::SecretBytes> secret = kc::readSecretFromStandardInput(&error);
  if (!secret) throw UsageError{"standard input: " + error->localizedDescription()};
  return std::move(*secret);
}

int failed(const ItemOptions& o, const Ref<platform::Error>& error) {
  if (!error) {
    std::fprintf(stderr, "kvsession: keychain-item %s: failed\n", o.action.c_str());
  } else {
    std::fprintf(stderr, "kvsession: keychain-item %s: %s %lld: %s\n", o.action.c_str(), error->domain().c_str(),
                 error->code(), error->localizedDescription().c_str());
  }
  return 1;
}

int keychainItem(const ItemOptions& o) {
  Ref<platform::Bundle> bundle;
  if (o.bundle == "app") {
    bundle = KVKeychainContainingAppBundle();
  } else if (o.bundle == "main") {
    bundle = platform::Bundle::mainBundle();
  }
  auto controller = KVKeychainItemController::withService(o.service, bundle, o.user);
  Ref<platform::Error> error;
  if (o.action == "load") {
    Ref<KVKeychainItem> item = controller->loadItem(&error);
    if (!item) return failed(o, error);
    std::cout << item->description() << "\n";
    std::cout.flush();
    return 0;
  }
  if (o.action == "remove") return controller->removeItem(&error) ? 0 : failed(o, error);
  kc::SecretBytes secret = secretFromStandardInput();
  KVKeychainItem::Secret value;
  if (!secret.empty()) value = std::move(secret);
  auto item = std::make_shared<KVKeychainItem>(controller->serviceID(), o.user, std::move(value), nullptr, o.generic);
  return controller->saveItem(item, &error) ? 0 : failed(o, error);
}


// --- Marker logging-policy store --------------------------------------------------------------

std::string describe(const Ref<platform::Error>& error) {
  if (!error) return "failed";
  return error->domain() + " " + std::to_string(error->code()) + ": " + error->localizedDescription();
}

/// Sends `value` (null removes) and flushes; runs the main queue until both completed.
Ref<platform::Error> storeAndFlush(const QMCairnKeyValueDataStore& store, const platform::Id& value,
                                   const std::string& key) {
  auto state = std::make_shared<std::pair<bool, Ref<platform::Error>>>(false, nullptr);
  store.container()->sendValue(value, key, [state](const Ref<platform::Error>& error) {
    if (error && !state->second) state->second = error;
  });
  store.container()->flushWithCompletionScheduler(store.scheduler(), [state](const Ref<platform::Error>& error) {
    if (error && !state->second) state->second = error;
    state->first = true;
  });
  platform::dispatch::runMainQueueUntil([state] { return state->first; }, 30ULL * 1000 * 1000 * 1000);
  if (!state->first && !state->second) {
    state->second = platform::Error::withDescription("kvsession", 1, "the flush did not complete in 30 s");
  }
  return state->second;
}

int markerStore(const std::string& command, const std::vector<std::string>& operands, const CommandLine& line) {
  const bool filesToDefaults = line.has("--files-to-defaults");
  const size_t expected = command == "mrk-set" ? 2 : 1;
  if (operands.size() != expected) throw UsageError{command + " takes " + (expected == 2 ? "KEY and JSON" : "KEY")};
  platform::Id value;
  if (command == "mrk-set") {
    value = platform::JSONSerialization::JSONObjectWithData(operands[1], platform::JSONSerialization::kFragmentsAllowed);
    if (!value || platform::isKind<platform::Null>(value)) {
      throw UsageError{"mrk-set needs a JSON value other than null: " + operands[1]};
    }
  }
  if (command != "mrk-get" && platform::reportUnusableContainerRoot()) return 1;
  auto store = QMCairnMakeMarkerLoggingPolicyStore(filesToDefaults ? QMCairnMigrationDirection::FilesToDefaults
                                                                   : QMCairnMigrationDirection::DefaultsToFiles);
  const std::string& key = operands[0];
  if (command == "mrk-get") {
    Ref<platform::Error> error;
    auto stored = store->container()->objectForKey(key, &error);
    if (!stored) {
      std::fprintf(stderr, "kvsession: mrk-get \"%s\": no value (%s)\n", key.c_str(), describe(error).c_str());
      return 1;
    }
    try {
      std::cout << platform::JSONSerialization::stringWithJSONObject(
                       stored, platform::JSONSerialization::kWritingFragmentsAllowed |
                                   platform::JSONSerialization::kWritingSortedKeys |
                                   platform::JSONSerialization::kWritingWithoutEscapingSlashes)
                << "\n";
    } catch (const platform::Exception&) {
      std::fprintf(stderr, "kvsession: mrk-get \"%s\": the value has no JSON form: %s\n", key.c_str(),
                   stored->description().c_str());
      return 1;
    }
    std::cout.flush();
    return 0;
  }
  if (auto error = storeAndFlush(*store, value, key)) {
    std::fprintf(stderr, "kvsession: %s \"%s\": %s\n", command.c_str(), key.c_str(), describe(error).c_str());
    return 1;
  }
  return 0;
}

/// The JSON text of a property-list value (fragments allowed, keys sorted), or none.
std::optional<std::string> jsonText(const platform::Id& value) {
  try {
    return platform::JSONSerialization::stringWithJSONObject(
        value, platform::JSONSerialization::kWritingFragmentsAllowed | platform::JSONSerialization::kWritingSortedKeys |
                   platform::JSONSerialization::kWritingWithoutEscapingSlashes);
  } catch (const platform::Exception&) {
    return std::nullopt;
  }
}

/// Tells why `command` has no app group, status 1: the container root and its reason when the root
/// cannot be used, else the main bundle without an identifier.
int noAppGroup(const char* command) {
  const std::string line = platform::containerStoreFailureLine(
      platform::Container::rootPath(), "no app group (the main bundle has no identifier; set KV_MAIN_BUNDLE)");
  std::fprintf(stderr, "kvsession: %s: %s\n", command, line.c_str());
  return 1;
}

struct DefaultsOp {
  std::string op, user, key;
  platform::Id value;
};

int scopedDefaults(const std::vector<std::string>& argv) {
  // Parsed whole before anything runs, so a usage error changes nothing.
  const size_t argc = argv.size();
  std::vector<DefaultsOp> ops;
  for (size_t i = 0; i < argc;) {
    DefaultsOp op{argv[i], "", "", nullptr};
    const size_t operands = op.op == "set" ? 3 : (op.op == "get" || op.op == "remove") ? 2 : 0;
    if (operands == 0) throw UsageError{"defaults: unknown operation \"" + op.op + "\" (get, set or remove)"};
    if (i + operands >= argc) throw UsageError{"defaults " + op.op + " takes USER KEY" + (operands == 3 ? " JSON" : "")};
    op.user = argv[i + 1];
    op.key = argv[i + 2];
    if (op.user.empty()) throw UsageError{"defaults: USER is a user id or \"-\""};
    if (op.op == "set") {
      op.value = platform::JSONSerialization::JSONObjectWithData(argv[i + 3], platform::JSONSerialization::kFragmentsAllowed);
      if (!op.value) throw UsageError{"defaults set: not a JSON value: " + argv[i + 3]};
      if (platform::isKind<platform::Null>(op.value)) op.value = nullptr;
    }
    ops.push_back(std::move(op));
    i += operands + 1;
  }
  if (ops.empty()) throw UsageError{"defaults needs an operation"};
  if (!QMSharedStorage::sharedInstance()) return noAppGroup("defaults");
  // The lines that say why a write did not reach the file (a full disk, a container root of no
  // use) are held, so that a failed write is told on one line with its reason; when every write
  // landed they are told as they came.
  std::vector<std::string> diagnostics;
  platform::setDiagnosticSink([&diagnostics](std::string_view line) { diagnostics.emplace_back(line); });
  struct Released {
    ~Released() { platform::setDiagnosticSink(nullptr); }
  } released;
  std::vector<std::shared_ptr<QMScopedDefaults>> used;
  int status = 0;
  for (const auto& op : ops) {
    std::shared_ptr<QMScopedDefaults> scope;
    if (op.user == "-") {
      scope = QMDeviceDefaults::sharedDeviceDefaults();
    } else {
      scope = QMUserDefaults::initWithUserPK(op.user);
    }
    used.push_back(scope);
    if (op.op == "get") {
      auto text = jsonText(scope->objectForKey(op.key) ? scope->objectForKey(op.key) : platform::null());
      if (!text) {
        std::fprintf(stderr, "kvsession: defaults get %s: the value has no JSON form\n", op.key.c_str());
        status = 1;
        std::cout << "null\n";
      } else {
        std::cout << *text << "\n";
      }
    } else {
      try {
        scope->setObject(op.value, op.key);
      } catch (const platform::Exception&) {
        std::fprintf(stderr, "kvsession: defaults set %s: the value is no property list (a null inside it?); nothing stored\n",
                     op.key.c_str());
        status = 1;
      }
    }
  }
  std::cout.flush();
  bool reached = true;
  for (const auto& scope : used) reached = scope->waitForQueuedWrites(30ULL * 1000 * 1000 * 1000) && reached;
  platform::setDiagnosticSink(nullptr);
  if (!reached) {
    // The last line held is the latest reason; it starts with this program's name.
    const std::string why = diagnostics.empty() ? std::string() : diagnostics.back().substr(diagnostics.back().find(": ") + 2);
    std::fprintf(stderr, "kvsession: defaults: a write did not reach the user defaults%s%s\n", why.empty() ? "" : ": ",
                 why.c_str());
    return 1;
  }
  for (const std::string& line : diagnostics) platform::reportDiagnostic(line.substr(line.find(": ") + 2));
  return status;
}

int sessionData(const std::vector<std::string>& operands, const CommandLine& line) {
  long kind = 0;
  for (const GivenOption* given : line.each("--kind")) {
    const std::string& text = *given->value;
    char* end = nullptr;
    errno = 0;
    kind = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) throw UsageError{"--kind: not a number: '" + text + "'"};
  }
  if (operands.empty()) throw UsageError{"sessiondata needs write, read or clear"};
  const std::string action = operands[0];
  if (action != "write" && action != "read" && action != "clear") {
    throw UsageError{"sessiondata: unknown action \"" + action + "\" (write, read or clear)"};
  }
  if (action != "write" && operands.size() != 1) throw UsageError{"sessiondata " + action + " takes no arguments"};
  for (size_t i = 1; i < operands.size(); ++i) {
    if (operands[i].empty()) throw UsageError{"sessiondata write: an empty user id"};
  }
  auto storage = QMSharedStorage::sharedInstance();
  if (!storage) return noAppGroup("sessiondata");
  const auto& defaults = storage->sharedDefaults();
  if (action == "read") {
    QMUser::registerCodingClass();
    auto data = readSessionDataForAppType(defaults, kind);
    if (!data) {
      std::fprintf(stderr, "kvsession: sessiondata read: no session data for kind %ld\n", kind);
      return 1;
    }
    for (const auto& user : data->users()) std::cout << user->pk() << "\n";
    return 0;
  }
  auto extras = platform::MutableDictionary::make();
  if (action == "clear") {
    clearSessionData(defaults, extras.get(), kind);
  } else {
    std::vector<Ref<QMUserProviding>> users;
    for (size_t i = 1; i < operands.size(); ++i) users.push_back(QMUser::make(operands[i]));
    if (!writeSessionData(defaults, QMSessionData(users), extras.get(), kind)) {
      std::fprintf(stderr, "kvsession: sessiondata write: the session data could not be archived\n");
      return 1;
    }
    auto size = platform::cast<platform::Number>(extras->objectForKey(platform::str("serial_size")));
    std::cout << "serial_size " << (size ? size->longLongValue() : 0) << "\n";
  }
  if (!defaults->synchronize()) {
    std::fprintf(stderr, "kvsession: sessiondata %s: the user defaults could not be written\n", action.c_str());
    return 1;
  }
  return 0;
}

// One "phoneid_update" event as a JSON line {"event", "payload", "extra"} (extra null when absent).
void printEvent(const std::string& event, const platform::Ref<platform::Dictionary>& payload,
                const platform::Ref<platform::Dictionary>& extra) {
  auto line = platform::MutableDictionary::make({{platform::str("event"), platform::str(event)},
                                                 {platform::str("payload"), payload},
                                                 {platform::str("extra"), extra ? platform::Id(extra) : platform::null()}});
  std::string text = platform::JSONSerialization::stringWithJSONObject(
      line, platform::JSONSerialization::kWritingSortedKeys | platform::JSONSerialization::kWritingWithoutEscapingSlashes);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

/// `argv`: the word after "deviceid" (app, family, report or regenerate), then the operands.
int deviceID(const std::vector<std::string>& argv) {
  const size_t argc = argv.size(), first = 0;
  const std::string which = argv[first];
  if (which != "regenerate" && first + 1 < argc) throw UsageError{"deviceid " + which + " takes no arguments"};
  if (which == "regenerate" && first + 1 >= argc) throw UsageError{"deviceid regenerate needs at least one FILE"};
  // Read every response first, so a bad file stops the run before anything changes. Through the
  // one bounded read: a folder, a FIFO, a device or a file over the cap is refused before a byte is
  // read. A logging-upload response is a few kilobytes.
  constexpr uint64_t kMaxResponseBytes = 16ull << 20;
  std::vector<platform::Id> responses;
  for (size_t i = first + 1; i < argc; ++i) {
    platform::Ref<platform::Error> error;
    auto bytes = platform::fs::readFile(argv[i], {.maxBytes = kMaxResponseBytes}, &error);
    if (!bytes) {
      std::fprintf(stderr, "kvsession: deviceid regenerate: %s\n",
                   error ? error->localizedDescription().c_str() : ("cannot read " + argv[i]).c_str());
      return 1;
    }
    // A response that is not JSON is handed on as nothing, which the family id ignores.
    responses.push_back(platform::JSONSerialization::JSONObjectWithData(*bytes));
  }

  // Every lock wait of the command ends within one wait of its start, as a program's end by its
  // budget: a process that has the family suite's lock late, behind one that held it while waiting
  // for the defaults' lock, does not wait for that lock a second time in full (a wait begun past
  // the deadline lasts fs::kLateLockWait).
  platform::fs::setLockWaitDeadline(std::chrono::steady_clock::now() + platform::fs::kDefaultLockWait);
  auto& family = KVFamilyDeviceID::sharedInstance();
  const std::string appID = QMAppDeviceID();  // starts the family id's launch set-up
  int status = 0;
  if (which == "app") {
    std::printf("%s\n", appID.c_str());
    // The id is kept once the app group's defaults file holds it (the keychain holds its copy
    // before that); otherwise it is this run's alone, and the exit status says so.
    auto storage = QMSharedStorage::sharedInstance();
    const auto defaults = storage ? storage->sharedDefaults() : platform::UserDefaults::standard();
    const auto stored = defaults->synchronize()
                            ? defaults->stringForKey(QMAppDeviceIDDefaultsKeyForAppKind(foundation::QMBundleHostAppKind()))
                            : nullptr;
    if (!stored || stored->utf8() != appID) {
      // A container root that cannot be used is the reason, and its line (told once a process)
      // the only one.
      if (!platform::reportUnusableContainerRoot()) {
        std::fprintf(stderr, "kvsession: deviceid app: %s is this run's alone: it could not be stored\n", appID.c_str());
      }
      status = 1;
    }
  } else if (which == "family") {
    auto id = family.familyDeviceIDWithConfiguration(KVFamilyDeviceIDRequestConfiguration("kvsession"), "kvsession", 0);
    std::printf("%s\n", id.value_or("").c_str());
  } else if (which == "report") {
    (void)family.familyDeviceIDWithConfiguration(KVFamilyDeviceIDRequestConfiguration("kvsession"), "kvsession", 0);
    family.logFamilyDeviceIDStatusWithBlock(printEvent);
  } else {
    (void)family.familyDeviceIDWithConfiguration(KVFamilyDeviceIDRequestConfiguration("kvsession"), "kvsession", 0);
    for (const auto& response : responses) {
      family.regenerateFDIDUponServerResponse(
          response, [](const std::string& event, const platform::Ref<platform::Dictionary>& payload) {
            printEvent(event, payload, nullptr);
          });
    }
  }
  family.waitForPendingWork();
  return status;
}

// --- Access library ------------------------------------------------------------------------------

int64_t parseFlags(const std::string& option, const std::string& text) {
  std::string_view digits = text;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0) {
    throw UsageError{option + " needs a set of flags (a number, decimal or 0x hex), not '" + text + "'"};
  }
  return value;
}

// One JSON object with its keys in the order given (values already JSON text).
std::string orderedObject(const std::vector<std::pair<const char*, std::string>>& fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ", ";
    platform::JSONSerialization::appendStringLiteral(out, key, platform::JSONSerialization::kWritingWithoutEscapingSlashes);
    out += ": " + value;
  }
  return out + "}";
}

std::string jsonText(const std::optional<std::string>& text) {
  if (!text) return "null";
  std::string out;
  platform::JSONSerialization::appendStringLiteral(out, *text, platform::JSONSerialization::kWritingWithoutEscapingSlashes);
  return out;
}

int accessQueries(const std::vector<std::string>& operands, const CommandLine& line) {
  std::optional<int64_t> apps, credentials, types;
  std::optional<std::string> user;
  for (const GivenOption& given : line.given) {  // each in order: the last of a repeated one wins
    const std::string& arg = given.name;
    if (!given.value) continue;  // (every option of queries takes a value)
    const std::string& value = *given.value;
    if (arg == "--apps") {
      apps = parseFlags(arg, value);
    } else if (arg == "--credentials") {
      credentials = parseFlags(arg, value);
    } else if (arg == "--types") {
      types = parseFlags(arg, value);
    } else if (arg == "--user") {
      user = value;
      if (user->empty()) throw UsageError{"--user needs a user id, not ''"};
    }
  }
  if (!operands.empty()) throw UsageError{"access queries: unknown argument \"" + operands[0] + "\""};
  if (!apps) throw UsageError{"access queries needs --apps"};
  if (credentials.has_value() == types.has_value()) {
    throw UsageError{"access queries needs either --credentials (accounts) or --types (device items)"};
  }
  if (types && user) throw UsageError{"--user belongs to --credentials"};

  platform::Ref<FXRequestQuery> query;
  if (credentials) {
    query = std::make_shared<FXAccountRequestQuery>(*apps, *credentials, user);
  } else {
    query = std::make_shared<FXDeviceRequestQuery>(*apps, *types);
  }
  for (const auto& keychainQuery : query->keychainQueries()) {
    if (auto account = std::dynamic_pointer_cast<const FXAccountKeychainQuery>(keychainQuery)) {
      std::printf("%s\n", orderedObject({{"service", jsonText(account->serviceID())},
                                         {"account", jsonText(account->accountID())},
                                         {"group", jsonText(account->accessGroup())},
                                         {"appSource", std::to_string(account->appSource())},
                                         {"credentialSource", std::to_string(account->credentialSource())}})
                               .c_str());
    } else if (auto device = std::dynamic_pointer_cast<const FXDeviceKeychainQuery>(keychainQuery)) {
      std::printf("%s\n", orderedObject({{"service", jsonText(device->serviceID())},
                                         {"group", jsonText(device->accessGroup())},
                                         {"appSource", std::to_string(device->appSource())},
                                         {"itemType", std::to_string(device->itemType())}})
                               .c_str());
    }
  }
  std::printf("%s\n", orderedObject({{"markerValue", jsonText(query->mrkSourceKeyValue())}}).c_str());
  std::fflush(stdout);
  return 0;
}

// The configuration `--events` gives the library: it acts as the app whose bundle identifiers hold
// the main bundle's, keeps the app-installed rule, runs no migration, and prints every V2 event.
class PrintingEventLogger final : public FXAccessLibraryEventLogger {
 public:
  void logEventV2(int64_t event, int64_t appSource, int64_t credentialSource, int64_t deviceItemType, int64_t kind,
                  const std::shared_ptr<FXAccessLibraryLogData>& logData, const std::string&,
                  const platform::Ref<platform::Dictionary>&) override {
    // The request's log location (--context) as the events carry it; null for none.
    const std::optional<std::string> location = logData ? logData->logLocation() : std::nullopt;
    const std::string line = orderedObject({{"v2", std::to_string(event)},
                                            {"app", std::to_string(appSource)},
                                            {"credential", std::to_string(credentialSource)},
                                            {"deviceItem", std::to_string(deviceItemType)},
                                            {"kind", std::to_string(kind)},
                                            {"location", location ? jsonText(*location) : "null"}});
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  void logPrivacyEvent(int64_t, int64_t, int64_t, const std::string&, const std::string&) override {}
};

class ToolConfig final : public FXAccessLibraryConfig {
 public:
  [[nodiscard]] std::shared_ptr<FXAccessLibraryEventLogger> accessLibraryLogger() const override { return logger_; }
  [[nodiscard]] bool shouldRemoveAppInstallRule() const override { return false; }
  [[nodiscard]] int64_t currentActorApp() const override { return FXRunningAppSource(); }
  [[nodiscard]] bool shouldRunAccessibilityMigration() const override { return false; }

 private:
  std::shared_ptr<FXAccessLibraryEventLogger> logger_ = std::make_shared<PrintingEventLogger>();
};

struct AccessOptions {
  std::string command;
  std::optional<int64_t> apps, credentials, types;
  std::optional<std::string> user, caller, context;
  bool events = false;
};

/// The options of an access command other than queries, each one the command takes (its usage
/// entry says which); of one given twice, the last.
AccessOptions parseAccessOptions(const std::string& command, const std::vector<std::string>& operands, const CommandLine& line) {
  const bool accounts = command.ends_with("-accounts") || command == "save-account";
  AccessOptions o;
  o.command = command;
  o.events = line.has("--events");
  for (const GivenOption& given : line.given) {  // each in order: the last of a repeated one wins
    const std::string& arg = given.name;
    if (!given.value) continue;  // --events, the one flag
    const std::string& value = *given.value;
    if (arg == "--apps") {
      o.apps = parseFlags(arg, value);
    } else if (arg == "--credentials") {
      o.credentials = parseFlags(arg, value);
    } else if (arg == "--types") {
      o.types = parseFlags(arg, value);
    } else if (arg == "--user") {
      o.user = value;
      if (o.user->empty()) throw UsageError{"--user needs a user id, not ''"};
    } else if (arg == "--caller") {
      o.caller = value;
    } else if (arg == "--context") {
      o.context = value;
    }
  }
  if (!operands.empty()) throw UsageError{"access " + command + ": unknown argument \"" + operands[0] + "\""};
  if (!o.apps) throw UsageError{"access " + command + " needs --apps"};
  if (accounts && !o.credentials) throw UsageError{"access " + command + " needs --credentials"};
  if (!accounts && !o.types) throw UsageError{"access " + command + " needs --types"};
  if (command == "save-account" && !o.user) throw UsageError{"access save-account needs --user"};
  return o;
}

// One error as {"domain", "code", "description"} on standard error.
void printAccessError(const platform::Error& error) {
  const std::string line = orderedObject({{"domain", jsonText(error.domain())},
                                          {"code", std::to_string(error.code())},
                                          {"description", jsonText(FXErrorDescription(error))}});
  std::fprintf(stderr, "%s\n", line.c_str());
}

void printItem(const FXItem& item) {
  if (const auto* account = dynamic_cast<const FXAccountItem*>(&item)) {
    // Never the token: the user id, where it came from, and which generic keys it carries.
    std::vector<std::string> keys;
    account->genericData()->enumerateKeysAndObjects([&keys](const platform::Id& key, const platform::Id&, bool&) {
      if (auto text = platform::cast<platform::String>(key)) keys.push_back(text->utf8());
    });
    std::sort(keys.begin(), keys.end());
    std::string list = "[";
    for (const auto& key : keys) list += (list.size() > 1 ? ", " : "") + jsonText(key);
    std::printf("%s\n", orderedObject({{"userID", jsonText(account->userID())},
                                       {"appSource", std::to_string(account->appSource())},
                                       {"credentialSource", std::to_string(account->credentialSource())},
                                       {"genericKeys", list + "]"}})
                            .c_str());
  } else if (const auto* device = dynamic_cast<const FXDeviceItem*>(&item)) {
    std::printf("%s\n", orderedObject({{"idString", jsonText(device->idString())},
                                       {"appSource", std::to_string(device->appSource())},
                                       {"itemType", std::to_string(device->itemType())}})
                            .c_str());
  }
}

int accessOperation(const AccessOptions& o) {
  // Secrets and ids come from standard input only, read before anything runs.
  std::optional<kc::SecretBytes> input;
  if (o.command == "save-account" || o.command == "save-device") input = secretFromStandardInput();

  auto library = o.events ? FXAccessLibrary::make(std::make_shared<ToolConfig>(), nullptr)
                          : FXAccessLibrary::sharedInstance();
  platform::Ref<FXRequestQuery> query;
  if (o.credentials) {
    query = std::make_shared<FXAccountRequestQuery>(*o.apps, *o.credentials, o.user);
  } else {
    query = std::make_shared<FXDeviceRequestQuery>(*o.apps, *o.types);
  }

  bool done = false;
  FXErrors errors;
  std::vector<platform::Ref<FXItem>> items;
  if (o.command == "fetch-accounts" || o.command == "fetch-devices") {
    // Device fetches name this tool as their caller unless told otherwise; account fetches name
    // only the caller they are given, so that an unnamed one is refused as the library refuses it.
    const std::string fallback = o.command == "fetch-devices" ? "kvsession" : "";
    auto request = std::make_shared<FXFetchRequest>(query, o.caller.value_or(fallback), o.context.value_or(""));
    library->fetch(request, [&](const std::vector<platform::Ref<FXItem>>& fetched, const FXErrors& failures) {
      items = fetched;
      errors = failures;
      done = true;
    });
  } else if (o.command == "remove-accounts") {
    auto request = std::make_shared<FXRemoveRequest>(query, o.context.value_or("kvsession remove-accounts"));
    if (o.caller) request->logData()->setCallerName(o.caller);
    library->remove(request, [&](const FXErrors& failures) {
      errors = failures;
      done = true;
    });
  } else {
    FXItemBuilder builder;
    if (o.command == "save-account") {
      builder = [secret = *input](const platform::Id& current) -> platform::Id {
        auto item = platform::cast<FXAccountItem>(current);
        if (item) item->setAuthToken(secret);
        return item;
      };
    } else {
      builder = [id = std::string(input->view())](const platform::Id&) -> platform::Id { return platform::str(id); };
    }
    auto request = std::make_shared<FXSaveRequest>(query, std::move(builder), "kvsession " + o.command);
    library->save(request, [&](const platform::Ref<platform::Error>& error) {
      if (error) errors.push_back(error);
      done = true;
    });
  }
  platform::dispatch::runMainQueueUntil([&] { return done; });

  for (const auto& item : items) {
    if (item) printItem(*item);
  }
  std::fflush(stdout);
  for (const auto& error : errors) {
    if (error) printAccessError(*error);
  }
  std::fflush(stderr);
  return errors.empty() ? 0 : 1;
}

/// `command`: the word after "access"; `operands` (none is taken) and `line` as parsed.
int accessLibrary(const std::string& command, const std::vector<std::string>& operands, const CommandLine& line) {
  if (command == "queries") return accessQueries(operands, line);
  const AccessOptions access = parseAccessOptions(command, operands, line);
  if (!command.starts_with("fetch-") && platform::reportUnusableContainerRoot()) return 1;
  return accessOperation(access);
}

// --- Debug logging session ----------------------------------------------------------------------

int tarnel(const std::vector<std::string>& words) {
  const auto is = [&](std::initializer_list<const char*> expected) {
    if (words.size() != expected.size()) return false;
    size_t i = 0;
    for (const char* word : expected) {
      if (words[i++] != word) return false;
    }
    return true;
  };
  const bool start = is({"start"}), stop = is({"stop"}), rtOn = is({"rt", "on"}), rtOff = is({"rt", "off"}),
             status = is({"status"});
  if (!start && !stop && !rtOn && !rtOff && !status) {
    throw UsageError{"tarnel needs one of: start, stop, rt on, rt off, status"};
  }
  std::optional<kc::SecretBytes> token;
  if (start) {
    token = secretFromStandardInput();
    if (token->empty()) throw UsageError{"tarnel start: no session token on standard input"};
  }
  if (!status && platform::reportUnusableContainerRoot()) return 1;
  Tarnel& configuration = Tarnel::shared();
  if (status) {
    std::printf("{\"isSessionStarted\":%s,\"isRTUploadEnabled\":%s,\"hasToken\":%s}\n",
                configuration.isSessionStarted() ? "true" : "false", configuration.isRTUploadEnabled() ? "true" : "false",
                configuration.getToken() ? "true" : "false");
    std::fflush(stdout);
    return 0;
  }
  bool stored = false;
  if (start) {
    std::string text(token->view());
    stored = configuration.startSessionWithToken(std::move(text));
  } else if (stop) {
    stored = configuration.stopSession();
  } else {
    stored = rtOn ? configuration.enableRTUpload() : configuration.disableRTUpload();
  }
  if (!stored) {
    std::fprintf(stderr, "kvsession: tarnel %s: the new state was not stored\n", words.front().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("kvsession", kUsage, argc, argv, [&]() -> int {
    // The command as runTool read it: its operands and its options.
    const CommandLine& line = toolCommandLine();
    if (auto bad = platform::Container::setRootFromArguments(line.all(platform::Container::kRootArgument))) throw UsageError{*bad};
    if (std::string problem = kc::lockStateEnvironmentProblem(); !problem.empty()) throw UsageError{problem};
    if (line.command.empty()) throw UsageError{line.operands.empty() ? "no command given" : "the command comes before '--'"};
    const std::string& command = line.command[0];
    const std::vector<std::string>& operands = line.operands;
    if (command == "mrk-get" || command == "mrk-set" || command == "mrk-remove") {
      return markerStore(command, operands, line);
    }
    if (command == "defaults") return scopedDefaults(operands);
    if (command == "sessiondata") return sessionData(operands, line);
    if (command == "deviceid") {  // "deviceid app", "deviceid regenerate FILE...", ...
      std::vector<std::string> words{line.command[1]};
      words.insert(words.end(), operands.begin(), operands.end());
      return deviceID(words);
    }
    if (command == "access") return accessLibrary(line.command[1], operands, line);
    if (command == "tarnel") return tarnel(operands);
    const ItemOptions options = parseKeychainItem(operands, line);  // keychain-item
    if (options.action != "load" && platform::reportUnusableContainerRoot()) return 1;
    return keychainItem(options);
  });
}
