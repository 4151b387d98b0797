// kvanalytics: analytics records from the command line, computed by the analytics library as
// Pushmend runs it (with Pushmend's registry).
//
//   kvanalytics [--container-root <dir>] settings [--defaults | --shared-defaults | <file>]
//   kvanalytics [--container-root <dir>] event <name> [--payload <json-object>] [--module <m>]
//               [--sub-event <s>] [--tag <n>] [--rate <n>] [--time <seconds>] [--privacy <json>]
//   kvanalytics [--container-root <dir>] identity [--set-logged-in <json-object>] [--renew-session]
//   kvanalytics [--container-root <dir>] dump [--extension] [--unified]
//   kvanalytics [--container-root <dir>] [--settings FILE] store open | insert NAME [...] | fetch | purge
//   kvanalytics [--container-root <dir>] [--settings FILE] log --count N [...] | relog
//   kvanalytics env [--locale CODE]
//
// Exit status: 0 printed; 1 unreadable input or store, or a refused event; 2 bad arguments.
//   kvanalytics [--container-root <dir>] reliability [--kill] PAIR...
//   kvanalytics counters FILE --counters N --version V [--kill] [bump P S D | set P S C | clear]...
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics_event.h"
#include "analytics/diagnostic_counters.h"
#include "analytics/experiment_values.h"
#include "analytics/file_event_store.h"
#include "analytics/identities.h"
#include "analytics/session_id.h"
#include "analytics/store/persistent_store_provider.h"
#include "platform/app/container.h"
#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"
#include "platform/process/diagnostics.h"
#include "tools/kvanalytics/app_commands.h"
#include "tools/kvanalytics/core_commands.h"
#include "tools/kvanalytics/env_command.h"
#include "tools/kvanalytics/mmap_commands.h"
#include "tools/kvanalytics/store_commands.h"

namespace {

// Turns one parsed command line into one command's run and exit status. The container root and
// then the settings record are put in place before any command is chosen, because the commands
// read both as process-wide state. The settings, event and identity commands each build a single
// value, serialise it whole and print it, so a refusal leaves standard output empty. The dump
// command instead prints as it walks the stores, passing along a shared state with the root and a
// failure flag, and goes on after a store or file it cannot read.
constexpr const char* kUsage =
    "usage: kvanalytics [--container-root <dir>] settings [--defaults | --shared-defaults | <file>]\n"
    "       kvanalytics [--container-root <dir>] event <name> [--payload <json-object>] [--module <m>]\n"
    "                   [--sub-event <s>] [--tag <n>] [--rate <n>] [--time <seconds>] [--privacy <json>]\n"
    "       kvanalytics [--container-root <dir>] identity [--set-logged-in <json-object>] [--renew-session]\n"
    "       kvanalytics [--container-root <dir>] [--settings FILE] dump [--extension] [--unified]\n"
    "       kvanalytics [--container-root <dir>] [--settings FILE] store open | fetch | purge\n"
    "       kvanalytics [--container-root <dir>] [--settings FILE] store insert NAME [--payload <json-object>]\n"
    "                   [--identities APP,DEVICE,USER] [--latency S]\n"
    "       kvanalytics [--container-root <dir>] [--settings FILE] log --count N [--name NAME]\n"
    "                   [--payload <json-object> | --payload-bytes B] [--sync-every K] [--first-seq S]\n"
    "       kvanalytics [--container-root <dir>] [--settings FILE] relog\n"
    "       kvanalytics [--container-root <dir>] [--settings FILE] upload [--wait SECONDS]\n"
    "       kvanalytics [--container-root <dir>] [--settings FILE] app-log NAME [--module M]\n"
    "                   [--extra <json-object>] [--immediate]\n"
    "       kvanalytics [--container-root <dir>] [--settings FILE] app-time-spent T...\n"
    "       kvanalytics env [--locale CODE]\n"
    "\n"
    "settings  prints the analytics settings record's dictionary form as an XML property list:\n"
    "          the default-constructed record (--defaults), the shared defaults (--shared-defaults,\n"
    "          also without an argument), or the record read from <file> (an XML or binary property\n"
    "          list, or a JSON object), which unknown keys and missing keys do not disturb.\n"
    "event     prints the serialised JSON of an event built from a live payload:\n"
    "  --payload <json-object>  the payload (default {}); 'null' gives the event no payload\n"
    "  --module <m>, --sub-event <s>  metadata texts\n"
    "  --tag <n>                event tag bits (unsigned)\n"
    "  --rate <n>               applied sample rate (unsigned, default 1)\n"
    "  --time <seconds>         event time, seconds since 1970 (default now)\n"
    "  --privacy <json>         {\"experimental_privacy_context\": {...}, \"ipf_product\": n,\n"
    "                           \"mcp_product_id\": n}, each member optional\n"
    "identity  prints the identities this process's events carry, as one JSON object: \"app\",\n"
    "          \"app_fields\" (the app identity parsed), \"device\", \"user\", \"session_id\" and\n"
    "          \"sequence\" (the process-wide \"UFS-<uuid>-<n>\" session id), \"request_identity\".\n"
    "  --set-logged-in <json-object>  first sets the logged-in user from {\"uid\", \"account_id\",\n"
    "                           \"actor_id\", \"app_uid\", \"analytics_claim\"} (text; absent or null = nil)\n"
    "  --renew-session          asks for the session id, renews it, and prints the id asked after that\n"
    "dump      prints one JSON line per stored event of the extension event stores of every app\n"
    "          group: {\"store\": \"extension\", \"file\" (relative to the container root), \"name\",\n"
    "          \"time\", \"tags\", \"sampling_rate\", \"extra\" (the payload as JSON when it parses, else\n"
    "          the text), \"identities\": {\"app\", \"device\", \"user\"}}. Reads only; a file that is\n"
    "          no event is named on standard error and skipped. Legacy SQLite stores\n"
    "          (\"<extension id>_event_store.sqlite3\" beside them) give {\"store\": \"legacy\", \"file\",\n"
    "          \"row\", \"name\", \"time\", \"tags\", \"sampling_rate\", \"extra\"} per row of event JSON\n"
    "          (read only; rows without bytes are skipped).\n"
    "          Then one line per row of the unified store (read only): events {\"store\": \"unified\",\n"
    "          \"row\", \"name\", \"time\", \"latency\", \"identities\", \"upload_domain_type\", \"payload\"}\n"
    "          and uploads {\"store\": \"upload\", \"row\", \"retry_count\", \"events\", \"payload\"}\n"
    "          (payloads decoded; JSON given parsed).\n"
    "  --extension, --unified   only the extension stores, only the unified store (default both)\n"
    "--settings FILE  (before or after the command) the settings record (property list or JSON\n"
    "          object) this process uses as its analytics settings and shared defaults.\n"
    "store     runs on the analytics queue over the unified store (Application Support/<bundle\n"
    "          id>/analytics/unified_micro_batch/KVAnalyticsUnifiedEventStore.sqlite):\n"
    "  open     opens (creates, migrates) it; prints {\"path\", \"user_version\", \"events\", \"uploads\"}\n"
    "  insert   stores an event (identities default to this process's); prints {\"row_id\"}\n"
    "  fetch    moves one upload's worth of batches into an upload row; prints its payload\n"
    "  purge    purges expired, excess and duplicate rows and triggers an upload (held: only\n"
    "           `upload` sends); prints the counts\n"
    "  Exit status: 0 done, 1 the store cannot be opened (or the event was not stored), 2 bad arguments.\n"
    "log       makes the shared core logger (analytics queue resumed at once, as a host does after\n"
    "          start-up) and logs N events NAME (default kvanalytics_log) whose payloads are the\n"
    "          --payload object (or {\"pad\": B bytes of text}) with \"seq\" S, S+1, ... (S default 0).\n"
    "          After every K events (default N) and at the end it waits until the analytics queue\n"
    "          ran all it was given and the store committed it, then prints `committed <last seq>`:\n"
    "          every admitted event up to that seq is in the unified store. Without --settings the\n"
    "          tool's record has throttling and the excess purge off (a load generator exceeds 60\n"
    "          events a second and 25,000 rows), so every logged event stays.\n"
    "relog     makes the core logger, moves the events the app extensions of this program's app group\n"
    "          stored (also in legacy \"_event_store.sqlite3\" files) into the unified store\n"
    "          (requested latency 10 s, the stores' identities),\n"
    "          empties those stores and prints `relogged <n>`.\n"
    "upload    runs the unified store's purge-and-trigger step: upload cycles send its events (and\n"
    "          uploads kept from failed attempts) to the logging endpoint until nothing is left or an\n"
    "          upload fails, at most SECONDS (default 30); prints {\"sent\": n, \"accepted\": a,\n"
    "          \"failed\": f}; after a failure one line on standard error says why (the status, the\n"
    "          network error, or what is missing: host, HalvernAppID, client token). Exit 0 nothing\n"
    "          failed, 3 an upload failed and was kept for a retry, 1 the wait ran out or the store\n"
    "          cannot be opened, 2 usage. The other commands never upload.\n"
    "app-log   logs one application event NAME (module M, default \"app\"; the --extra object's\n"
    "          entries, infinite and NaN numbers stored as 0) through the shared application\n"
    "          analytics object (the logged-out identity, appUID \"0\"): it gains \"radio_type\" and\n"
    "          \"pk\", and goes in with requested latency 300 s (0 s with --immediate). Prints\n"
    "          `committed` once the unified store has it.\n"
    "app-time-spent  feeds one time-spent ping per T (seconds since 1970, in order) to that object,\n"
    "          then the application resigns active, which saves the open 64-second window as a\n"
    "          \"time_spent_bit_array\" event; prints `committed` once the store has it.\n"
    "env       prints the values analytics reports with events, as one JSON object:\n"
    "          \"app_version_and_build\" (\"<version> (<build>)\" from the main bundle's Info.plist, or\n"
    "          whichever of the two exists, else null), \"app_build_number\", \"os_version_text\" (from\n"
    "          KV_OS_VERSION; \"17.0\" for 17.0.0, \"16.4.1\"), \"language_identifiers\" (the system\n"
    "          language identifiers of locale CODE, in table order; [] for an unknown code; default\n"
    "          the locale of the language this process speaks), \"advertising_identifier_allowed\" and\n"
    "          \"family_backup_key\". Exit 0, 2 bad arguments.\n"
    "  --container-root <dir>   the container root (default $KV_CONTAINER_ROOT, then ~/.kv-container)\n"
    "Exit status: 0 printed (also nothing), 1 unreadable file, store or refused event, 2 bad arguments.\n"
    "\n"
    "       kvanalytics [--container-root <dir>] reliability [--kill] PAIR...\n"
    "       kvanalytics [--container-root <dir>] counters FILE --counters N --version V [--kill] [OP...]\n"
    "reliability  writes each pair in order into this process's reliability page file (and its\n"
    "          crash annotation): KEY=TEXT a string, KEY:=NUMBER a number, KEY=- a removal; prints\n"
    "          the page file's path (Application Support/AppExit/TerminationInfo/<lifecycle id>).\n"
    "counters  opens the counter FILE of N counters and version V (or creates it in a folder that\n"
    "          exists; any other file is refused and left as it is), applies each OP in order\n"
    "          (bump P S D: add D to the pair's counter; set P S C: set it to C; clear), then\n"
    "          prints every used counter as JSON [[primary, secondary, value], ...].\n"
    "  --kill   after printing, the process ends itself with SIGKILL (nothing else is saved).\n"
    "Exit status: 0 done, 1 the file cannot be made or is no counter file of that shape, 2 bad\n"
    "arguments.\n";

}  // namespace

// Defined outside the unnamed namespace because the other command files call it too. Its result is
// returned straight from a command as the exit status, so a caller must return it and not go on.
int usageError(const std::string& message) { return printUsageError("kvanalytics", message); }

// For what goes wrong after the arguments were accepted, such as an unreadable settings file or a
// refused event: the status is 1, where bad arguments go through usageError.
int failure(const std::string& message) {
  std::fprintf(stderr, "kvanalytics: %s\n", message.c_str());
  return 1;
}

namespace {

// The whole text must be digits: from_chars takes no leading space or plus sign, and no minus for
// an unsigned type. Text such as 12x stops before the end and is refused, and
// 18446744073709551616, one past the 64-bit maximum, gives a range error instead of wrapping.
std::optional<uint64_t> parseUnsigned(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Takes what strtod takes, so 1.5 and 1e3 (1000) both pass, but only if it uses up the whole text.
// The words inf and nan parse as numbers and are turned away by the finite test; negative times
// are refused as well.
std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on overflow or underflow but does not clear it on success, so an old value
  // would make a good number look out of range.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// --- settings -------------------------------------------------------------------------------

int printSettings(const KVAnalyticsExperimentValues& values) {
  platform::Ref<platform::Error> error;
  // The list is built in memory before a byte is written, so a record that cannot be serialised
  // gives an error line and no partial XML.
  auto data = platform::PropertyListSerialization::dataWithPropertyList(
      KVAnalyticsExperimentValuesDictionary(values), platform::PropertyListSerialization::Format::XML, &error);
  if (!data) return failure("the settings cannot be written as a property list: " + errorText(error.get()));
  std::fwrite(data->bytes().data(), 1, data->length(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

// The settings record of an XML or binary property list or a JSON object; nullopt with `problem`.
std::optional<KVAnalyticsExperimentValues> readSettingsFile(const std::string& path, std::string& problem) {
  // A settings file named on the command line, through the one bounded read: a folder, a FIFO, a
  // device or a file over the cap is refused before a byte is read. Settings are a few dozen values.
  constexpr uint64_t kMaxSettingsBytes = 1ull << 20;
  platform::Ref<platform::Error> error;
  auto bytes = platform::fs::readFile(path, {.maxBytes = kMaxSettingsBytes}, &error);
  if (!bytes) {
    problem = error ? error->localizedDescription() : path + ": cannot be read";
    return std::nullopt;
  }
  // JSON is tried only when the bytes are no property list. A file that parses as a property list
  // of another shape is therefore not given a second chance as JSON; it goes on to the dictionary
  // test.
  platform::Id read = platform::PropertyListSerialization::propertyListWithData(*bytes);
  if (!read) read = platform::JSONSerialization::JSONObjectWithData(*bytes);
  auto dictionary = platform::cast<platform::Dictionary>(read);
  if (!dictionary) {
    // A non-null value here means that one of the two formats parsed but its top level is
    // something else, for example an array; null means neither parsed. The message tells the two
    // apart.
    problem = path + (read ? ": not a dictionary" : ": neither a property list nor JSON");
    return std::nullopt;
  }
  return KVAnalyticsExperimentValuesFromDictionary(dictionary);
}

namespace {

int settingsCommand(const std::vector<std::string>& operands, const CommandLine& line) {
  const bool defaults = line.has("--defaults");
  // The file operand and the two flags are three ways to name one source, so they are counted
  // together: a file with --defaults makes 1 + 1 = 2 and is refused. A flag adds at most one
  // however often it is given.
  if (operands.size() + (defaults ? 1 : 0) + (line.has("--shared-defaults") ? 1 : 0) > 1) {
    return usageError("settings takes at most one argument");
  }
  if (operands.empty()) {
    if (defaults) return printSettings(KVAnalyticsDefaultConstructedExperimentValues());
    // The --shared-defaults flag has no branch of its own: it prints the same record as no
    // argument, and matters only in the count above.
    return printSettings(KVAnalyticsSharedDefaultExperimentValues());
  }
  std::string problem;
  auto values = readSettingsFile(operands[0], problem);
  if (!values) return failure(problem);
  return printSettings(*values);
}

// --- event ----------------------------------------------------------------------------------

// The privacy option's members into the metadata; a message for what does not fit.
std::optional<std::string> applyPrivacy(const std::string& text, KVAnalyticsPrivacyContext& privacy) {
  // Text that is not JSON and JSON that is not an object both end as null here, and share one
  // message.
  auto object = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(text));
  if (!object) return "--privacy needs a JSON object, not '" + text + "'";
  std::optional<std::string> problem;
  object->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool& stop) {
    const std::string name = platform::describe(key);
    auto number = platform::cast<platform::Number>(value);
    // A boolean can also come as a Number, so it is excluded by name; otherwise true might be
    // taken for a product number.
    const bool integral = number && number->isInteger() && !number->isBool();
    if (name == "experimental_privacy_context" && platform::isKind<platform::Dictionary>(value)) {
      privacy.experimentalPrivacyContext = platform::cast<platform::Dictionary>(value);
    } else if (name == "ipf_product" && integral && number->longLongValue() >= 0 &&
               number->unsignedLongLongValue() <= std::numeric_limits<uint32_t>::max()) {
      // The value is kept as a 32-bit unsigned number, so the range is checked before the cast:
      // 4294967295 is accepted, while 4294967296 would be cut to 0 and is refused instead.
      privacy.ipfProduct = platform::num(static_cast<unsigned>(number->unsignedLongLongValue()));
    } else if (name == "mcp_product_id" && integral) {
      // No range is checked here, unlike ipf_product: the number is stored as it was parsed, so a
      // negative one is accepted.
      privacy.mcpProductId = number;
    } else {
      // Reached by an unknown name and also by a known name whose value has the wrong type or
      // range, which is why the message speaks of both. Enumeration stops at once, so only one
      // member is reported; those already applied stay in the context, and the caller must drop
      // it.
      problem = "--privacy: unexpected member or value \"" + name + "\"";
      stop = true;
    }
  });
  return problem;
}

// The event is made and serialised here but not handed to a logger, so running this command stores
// nothing itself. Options fill the metadata and payload first; the event is created only when all
// of them have been accepted.
int eventCommand(const std::vector<std::string>& operands, const CommandLine& line) {
  if (operands.size() != 1) return usageError("event needs one name");
  const std::string& name = operands[0];
  KVStructuredLogEventMetadata metadata;
  // The time is set before the options are read, so --time simply overwrites it.
  metadata.timestamp = platform::Date::now()->timeIntervalSince1970();
  platform::Ref<platform::Dictionary> payload = platform::Dictionary::make();

  for (const GivenOption& given : line.given) {  // each in order: the last of a repeated one wins
    const std::string& option = given.name;
    if (!given.value) continue;  // (every option of event takes a value)
    const std::string& value = *given.value;
    if (option == "--payload") {
      // Fragments are allowed so that a bare null parses. It then comes back as a Null object,
      // which is different from the null pointer that a parse failure gives: the first means an
      // event without payload, the second ends in the usage error below.
      platform::Id parsed = platform::JSONSerialization::JSONObjectWithData(value, platform::JSONSerialization::kFragmentsAllowed);
      if (platform::isKind<platform::Null>(parsed)) {
        payload = nullptr;
      } else if (auto object = platform::cast<platform::Dictionary>(parsed)) {
        // A repeated --payload replaces the earlier object whole; the two are not merged.
        payload = object;
      } else {
        return usageError("--payload needs a JSON object (or null), not '" + value + "'");
      }
    } else if (option == "--module") {
      metadata.module = value;
    } else if (option == "--sub-event") {
      metadata.subEventName = value;
    } else if (option == "--tag" || option == "--rate") {
      // Both options hold the same kind of number, so they share the parse and the message, and
      // the conditional below picks the field that is assigned.
      auto number = parseUnsigned(value);
      if (!number) return usageError(option + " needs an unsigned integer, not '" + value + "'");
      (option == "--tag" ? metadata.eventTag : metadata.appliedSampleRate) = *number;
    } else if (option == "--time") {
      auto seconds = parseSeconds(value);
      if (!seconds) return usageError("--time needs seconds since 1970, not '" + value + "'");
      metadata.timestamp = *seconds;
    } else if (option == "--privacy") {
      // Each --privacy writes into the same context. When it is repeated, members the later object
      // does not name keep the values of the earlier one: a first ipf_product of 5 survives a
      // second object that has only mcp_product_id.
      if (auto problem = applyPrivacy(value, metadata.privacyContext)) return usageError(*problem);
    }
  }

  std::string refusal;
  auto event = KVAnalyticsEvent::withPayload(name, payload, metadata, &refusal);
  // An event can be refused at two points. Here creation failed and the reason was put in the
  // refusal text; further down it was created but could not be serialised, and the name of the
  // matching lifecycle counter serves as the reason.
  if (!event) return failure("event refused: " + refusal);
  auto data = event->serializedEventData();
  if (!data) return failure("event refused: " + std::string(KVAnalyticsLifecycleCounterName(KVAnalyticsLifecycleCounter::NotProcessedSerializationFailed)));
  std::fwrite(data->bytes().data(), 1, data->length(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// --- identity -------------------------------------------------------------------------------

// The logged-in user of a JSON object; a message for what does not fit.
std::optional<std::string> parseLoggedIn(const std::string& text, KVAnalyticsUserIdentity& identity) {
  auto object = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(text));
  if (!object) return "--set-logged-in needs a JSON object, not '" + text + "'";
  std::optional<std::string> problem;
  // Writes only the fields that are named, so the caller passes a fresh identity in which the
  // others are still unset.
  object->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool& stop) {
    const std::string name = platform::describe(key);
    // Maps the key to the member it sets, so that the type checks below are written once for all
    // five. A null pointer stands for a key that is not known.
    std::optional<std::string>* field = name == "uid"               ? &identity.userID
                                        : name == "account_id"      ? &identity.accountID
                                        : name == "actor_id"        ? &identity.actorID
                                        : name == "app_uid"         ? &identity.appUID
                                        : name == "analytics_claim" ? &identity.analyticsClaim
                                                                    : nullptr;
    // Text is stored, JSON null is accepted and leaves the field as it was, and any other type, a
    // number included, is an error. An account_id of 12 without quotes is therefore refused, not
    // turned into text.
    if (field == nullptr) {
      problem = "--set-logged-in: unknown key \"" + name + "\"";
    } else if (auto textValue = platform::cast<platform::String>(value)) {
      *field = textValue->utf8();
    } else if (!platform::isKind<platform::Null>(value)) {
      problem = "--set-logged-in: \"" + name + "\" needs text or null";
    }
    // Enumeration ends at the first problem, so a later member cannot overwrite the message.
    if (problem) stop = true;
  });
  return problem;
}

int identityCommand(const CommandLine& line) {
  // Stays empty when the option is not given, and the logged-in user is then left alone. An empty
  // object, {}, does count as given and sets an identity with no fields.
  std::optional<KVAnalyticsUserIdentity> loggedIn;
  const bool renew = line.has("--renew-session");
  for (const GivenOption* given : line.each("--set-logged-in")) {
    // A fresh identity for each occurrence: the last --set-logged-in replaces the earlier ones
    // whole and inherits no field from them. Each is still checked, so a bad first one fails the
    // command even if a good one follows.
    KVAnalyticsUserIdentity identity;
    if (auto problem = parseLoggedIn(*given->value, identity)) return usageError(*problem);
    loggedIn = identity;
  }
  // Done only after every occurrence was accepted, and before the user identity is read for the
  // output below.
  if (loggedIn) KVAnalyticsLoggedInUser::shared().setIdentity(*loggedIn);

  auto sessionIds = QMAnalyticsSessionIdProvider_FoA::make();
  // The id is asked for once and thrown away before the update, so the id printed is one obtained
  // after a renewal and not the first one the provider hands out.
  if (renew) {
    (void)sessionIds->sessionId();
    sessionIds->updateSessionId();
  }
  // Asked before the sequence number is read below, so that both describe the provider after any
  // renewal.
  const std::string sessionId = sessionIds->sessionId();
  // Held in a variable so that the text and its parsed fields in the output come from the same
  // identity.
  const std::string app = KVAnalyticsAppIdentity();
  auto output = platform::mdict({{"app", app},
                                 {"app_fields", KVAnalyticsParseAppIdentity(app)},
                                 {"device", KVAnalyticsDeviceIdentity()},
                                 {"user", KVAnalyticsCurrentSerializedUserIdentity()},
                                 {"session_id", sessionId},
                                 {"sequence", static_cast<long long>(sessionIds->sequence())},
                                 {"request_identity", KVAnalyticsRequestIdentity(
                                                          std::nullopt, KVAnalyticsSharedDefaultExperimentValues())}});
  auto data = platform::JSONSerialization::dataWithJSONObject(output);
  if (!data) return failure("the identities cannot be written as JSON");
  std::fwrite(data->bytes().data(), 1, data->length(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// dump

struct DumpState {
  std::string root;  // the container root, for relative file names
  // Set by any store or file that cannot be read and not cleared again. The dump goes on with the
  // rest and turns this into exit status 1 at the end.
  bool failed = false;
};

std::string relativeToRoot(const DumpState& state, const std::string& path) {
  // The character after the prefix must be a slash, so a sibling whose name merely begins like the
  // root is not cut. With root /c, the path /c/Shared/x becomes Shared/x, while /cd/x is returned
  // whole. The size test comes first and keeps the index within the path.
  if (path.size() > state.root.size() && path.compare(0, state.root.size(), state.root) == 0 &&
      path[state.root.size()] == '/') {
    return path.substr(state.root.size() + 1);
  }
  return path;
}

// Adds "name", "time", "tags", "sampling_rate" and "extra" (the payload as JSON when it parses, else
// the text) of stored event JSON; false when the bytes are no JSON object.
bool addEventFields(platform::MutableDictionary& line, std::string_view bytes) {
  auto event = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(bytes, 0, nullptr));
  // Returns before the line is touched, so the caller can report the bytes and drop the line.
  if (!event) return false;
  platform::Id extra = event->objectForKey("extra");
  // The payload is normally text that itself holds JSON. It is parsed so that the output nests it
  // as an object; text that does not parse is printed as text, and an extra that is not text is
  // passed on as it is.
  if (auto text = platform::cast<platform::String>(extra)) {
    if (platform::Id parsed = platform::JSONSerialization::JSONObjectWithData(text->utf8(), 0, nullptr)) extra = parsed;
  }
  // A member the event lacks is written as null, so every event line has the same keys and a
  // reader need not test for them.
  for (const char* key : {"name", "time", "tags", "sampling_rate"}) {
    line.setObject(event->objectForKey(key) ? event->objectForKey(key) : platform::Id(platform::null()), key);
  }
  line.setObject(extra ? extra : platform::Id(platform::null()), "extra");
  return true;
}

// The serialiser gives only the object; the newline added here is what makes the output one object
// to a line. Nothing is flushed at this point: dumpCommand flushes once, after the last store.
void printLine(const platform::Ref<platform::MutableDictionary>& line) {
  auto data = platform::JSONSerialization::dataWithJSONObject(line, platform::JSONSerialization::kWritingWithoutEscapingSlashes);
  if (!data) return;
  std::fwrite(data->bytes().data(), 1, data->length(), stdout);
  std::fputc('\n', stdout);
}

// One file store: its event files in index order, with the identities its identities file holds.
void dumpFileStore(DumpState& state, const std::string& directory) {
  platform::Ref<platform::Error> error;
  // A directory that cannot be listed ends this store only. The failure is recorded in the state
  // and the caller goes on to the next store.
  auto names = platform::fs::contentsOfDirectory(directory, &error);
  if (!names) {
    std::fprintf(stderr, "kvanalytics: cannot read the store %s: %s\n", directory.c_str(), errorText(error.get()).c_str());
    state.failed = true;
    return;
  }
  // Stays empty when the identities file is missing, refused or does not parse. The events are
  // still printed then, with empty identities, and the exit status is not affected.
  KVAnalyticsSerializedIdentities identities;
  const std::string identitiesPath =
      platform::fs::appendPathComponent(directory, kKVAnalyticsSerializedIdentitiesFileName);
  platform::Ref<platform::Error> identitiesError;
  // The size cap bounds what is read into memory, and a final path component that is a symbolic
  // link is refused, so the dump does not follow a link out of the store. Event files are read
  // under the same two rules.
  if (auto text = platform::fs::readFile(
          identitiesPath, {.maxBytes = kKVAnalyticsMaxIdentitiesFileBytes, .finalLink = platform::fs::FinalLink::refuse},
          &identitiesError)) {
    identities = KVAnalyticsParseJoinedIdentities(*text).value_or(KVAnalyticsSerializedIdentities{});
  } else {
    platform::reportRefusedRead(identitiesPath, identitiesError);
  }
  // A directory listing has no order to rely on; sorting makes two dumps of the same store
  // comparable.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    // Other names are passed over without a message, since the directory also holds the identities
    // file and, at the root of an identity-based store, the directories of the single identities.
    if (!KVAnalyticsIsEventFileName(name)) continue;
    const std::string path = platform::fs::appendPathComponent(directory, name);
    auto status = platform::fs::fileStatus(path);
    // Covers an entry that went away after the listing as well as a directory that has the name of
    // an event file; neither counts as a failure.
    if (!status || !status->isRegularFile) continue;
    // Read as the stores read them; a refused file is named on standard error.
    platform::Ref<platform::Error> readError;
    std::optional<std::string> bytes = platform::fs::readFile(
        path, {.maxBytes = kKVAnalyticsMaxEventFileBytes, .finalLink = platform::fs::FinalLink::refuse}, &readError);
    if (!bytes) {
      platform::reportRefusedRead(path, readError);
      std::fprintf(stderr, "kvanalytics: cannot read %s\n", path.c_str());
      // An unreadable event file fails the command in the end but not the loop, so the files after
      // it are still printed.
      state.failed = true;
      continue;
    }
    auto line = platform::mdict({{"store", "extension"}, {"file", relativeToRoot(state, path)}});
    // A file that was read but holds no JSON object is named and skipped without setting the
    // failure flag, unlike one that could not be read. A dump with only such files still exits
    // with 0.
    if (!addEventFields(*line, *bytes)) {
      std::fprintf(stderr, "kvanalytics: %s is not an event; skipped\n", relativeToRoot(state, path).c_str());
      continue;
    }
    // The identities belong to the store and not to the single event: every line from this
    // directory carries the same three.
    line->setObject(platform::dict({{"app", identities.appIdentity},
                                    {"device", identities.deviceIdentity},
                                    {"user", identities.userIdentity}}),
                    "identities");
    printLine(line);
  }
}

// A legacy SQLite store (read only): one line per row holding event JSON; rows without bytes are
// skipped silently, rows that are no event are named on standard error.
void dumpLegacyStore(DumpState& state, const std::string& path) {
  const std::string file = relativeToRoot(state, path);
  std::string problem;
  // Rows are printed from the callback while the store is being read, so lines already written
  // stay in the output if the read fails later. A row that is no event returns from the callback
  // only, and the next one follows.
  const bool read = KVAnalyticsPersistentStoreReadRows(
      path,
      [&](int64_t row, std::string_view blob) {
        if (blob.empty()) return;
        auto line = platform::mdict({{"store", "legacy"}, {"file", file}, {"row", static_cast<long long>(row)}});
        if (!addEventFields(*line, blob)) {
          std::fprintf(stderr, "kvanalytics: row %lld of %s is not an event; skipped\n", static_cast<long long>(row),
                       file.c_str());
          return;
        }
        printLine(line);
      },
      &problem);
  // Only a failed read of the store sets the flag; skipped rows leave the exit status as it is.
  if (!read) {
    std::fprintf(stderr, "kvanalytics: cannot read the store %s: %s\n", file.c_str(), problem.c_str());
    state.failed = true;
  }
}

// An identity-based store: the identityless store in the root, then each identity store.
void dumpIdentityBasedStore(DumpState& state, const std::string& root) {
  // The root is itself a file store, for events without an identity, so it goes through the same
  // function as the identity stores below and comes first in the output.
  dumpFileStore(state, root);
  auto names = platform::fs::contentsOfDirectory(root);
  // No message is needed: if the root cannot be listed, the dumpFileStore call above has already
  // reported it and set the failure flag.
  if (!names) return;
  std::sort(names->begin(), names->end());
  const std::string suffix = std::string(".") + kKVAnalyticsIdentityStoreExtension;
  for (const std::string& name : *names) {
    if (!name.ends_with(suffix)) continue;
    const std::string path = platform::fs::appendPathComponent(root, name);
    bool isDirectory = false;
    // A plain file that happens to have the extension is skipped; only a directory can be a store.
    if (platform::fs::fileExists(path, &isDirectory) && isDirectory) dumpFileStore(state, path);
  }
}

// Lists a directory's sub-directories, sorted; empty when it does not exist.
std::vector<std::string> subdirectories(const std::string& directory) {
  // Holds full paths, ready to be listed in turn. A directory that cannot be read gives the same
  // empty result as one that does not exist, so a container without app groups is a dump with
  // nothing in it and not an error.
  std::vector<std::string> out;
  if (auto names = platform::fs::contentsOfDirectory(directory)) {
    for (const std::string& name : *names) {
      bool isDirectory = false;
      const std::string path = platform::fs::appendPathComponent(directory, name);
      if (platform::fs::fileExists(path, &isDirectory) && isDirectory) out.push_back(path);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The legacy SQLite stores ("*_event_store.sqlite3" regular files) of a directory, sorted.
std::vector<std::string> legacyStores(const std::string& directory) {
  std::vector<std::string> out;
  if (auto names = platform::fs::contentsOfDirectory(directory)) {
    for (const std::string& name : *names) {
      const std::string path = platform::fs::appendPathComponent(directory, name);
      auto status = platform::fs::fileStatus(path);
      // The suffix must end the name, so files SQLite keeps beside a database, such as
      // x_event_store.sqlite3-wal, are not opened as stores of their own. The status is tested
      // before it is used, as the file may have gone since the listing.
      if (name.ends_with(kKVAnalyticsLegacyStoreSuffix) && status && status->isRegularFile) out.push_back(path);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

int dumpCommand(const CommandLine& line) {
  // Its flags --extension and --unified; neither given, both.
  const bool neither = !line.has("--extension") && !line.has("--unified");
  // Giving both flags is the same as giving neither: each part is printed if it is named or if
  // nothing is.
  const bool extension = neither || line.has("--extension");
  const bool unified = neither || line.has("--unified");
  // Only the root is given; the failure flag keeps its default of false.
  DumpState state{platform::Container::rootPath()};
  // <root>/Shared/AppGroup/<group>/kva_extentions_event_store/<app id>/<extension id>_event_store_identity_based
  const std::string groups = platform::fs::appendPathComponent(state.root, "Shared/AppGroup");
  // With --unified alone the loop runs over an empty list, so the extension directories are not
  // even looked at.
  for (const std::string& group : extension ? subdirectories(groups) : std::vector<std::string>{}) {
    const std::string base = platform::fs::appendPathComponent(group, "kva_extentions_event_store");
    for (const std::string& app : subdirectories(base)) {
      for (const std::string& store : subdirectories(app)) {
        // The entries are full paths, but a suffix without a slash can only match within the last
        // component, so this tests the name of the directory.
        if (store.ends_with("_event_store_identity_based")) dumpIdentityBasedStore(state, store);
      }
      // Legacy files lie beside the identity-based directories of the same app, so they are
      // printed after those and before the next app.
      for (const std::string& store : legacyStores(app)) dumpLegacyStore(state, store);
    }
  }
  // Runs after the extension stores whatever became of them, so a broken extension store does not
  // hide the unified one. The function is not called at all when only --extension was given.
  if (unified && !dumpUnifiedStore()) state.failed = true;
  // Lines may still sit in the buffer until now; a flush that fails means output was lost, which
  // gives 1 even when every store was read.
  if (std::fflush(stdout) != 0) return 1;
  return state.failed ? 1 : 0;
}

// The order of the steps matters: container root, settings, then the command. A command may open
// stores or make the shared logger straight away, and neither step before it could then take
// effect in time.
int toolMain() {
  const CommandLine& line = toolCommandLine();
  // Every occurrence of the argument is handed over, and a message coming back means it was not
  // accepted. It is thrown as a usage error before anything asks for the root path.
  if (auto bad = platform::Container::setRootFromArguments(line.all(platform::Container::kRootArgument))) throw UsageError{*bad};
  // --settings, given before the command or among its options.
  if (const GivenOption* settings = line.last("--settings")) {  // of --settings given twice, the last
    std::string problem;
    auto values = readSettingsFile(*settings->value, problem);
    // The file was named correctly but cannot be used, so this is status 1 and not a usage error.
    // No command has run yet.
    if (!values) return failure(problem);
    // Has to come before the dispatch: kvanalyticsMakeCoreLogger asks whether settings were given,
    // and turns throttling and purging off only when they were not.
    kvanalyticsSetSettings(*values);
  }
  if (line.command.empty()) {
    // Operands without a command mean that the name was written after the -- separator, as in
    // kvanalytics -- settings, where it counts as an operand; the message says so instead of
    // claiming that nothing was given.
    return usageError(line.operands.empty() ? "a command is needed" : "the command comes before '--'");
  }
  const std::string& command = line.command[0];
  const std::vector<std::string>& operands = line.operands;
  // Commands that take operands must be matched here, above the general operand check, and judge
  // their operands themselves. A new one placed below that check would be refused as soon as it
  // was given an operand.
  if (command == "reliability") return reliabilityCommand(operands, line);
  if (command == "counters") return countersCommand(operands, line);
  if (command == "settings") return settingsCommand(operands, line);
  if (command == "event") return eventCommand(operands, line);
  // The only command that gets the command words as well, because its action, such as open or
  // insert, is a second word there and not an operand.
  if (command == "store") return storeCommand(line.command, operands, line);
  if (command == "app-log") return appLogCommand(operands, line);
  if (command == "app-time-spent") return appTimeSpentCommand(operands);
  // The other commands take options only.
  if (!operands.empty()) return usageError(command + " takes no operand, not " + operands[0]);
  if (command == "identity") return identityCommand(line);
  if (command == "dump") return dumpCommand(line);
  if (command == "log") return logCommand(line);
  if (command == "relog") return relogCommand();
  // Can return 3 for an upload that failed and was kept, besides the 0, 1 and 2 of the other
  // commands, so its status is passed on unchanged.
  if (command == "upload") return uploadCommand(line);
  // Reached without a test of the name: whatever was not matched above runs as env. A new command
  // therefore needs its own comparison before this line, or it would print the environment values.
  return envCommand(line);
}

}  // namespace

int main(int argc, char** argv) {
  // The callback takes no arguments: toolMain gets them already parsed from toolCommandLine, so
  // they pass through runTool first, and its return value is the exit status of the command.
  return runTool("kvanalytics", kUsage, argc, argv, [] { return toolMain(); });
}
