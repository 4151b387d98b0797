// kvanalytics: analytics records from the command line, computed by the analytics library as
// Pushmend runs it (with Pushmend's registry).
//
//   kvanalytics [--container-root <dir>] settings [--defaults | --shared-defaults | <file>]
//   kvanalytics [--container-root <dir>] event <name> [--payload <json-object>] [--module <m>]
//               [--sub-event <s>] [--tag <n>] [--rate <n>] [--time <seconds>] [--privacy <json>]
//   kvanalytics [--container-root <dir>] identity [--set-logged-in <json-object>] [--renew-session]
//
// Exit status: 0 printed; 1 unreadable input or a refused event; 2 bad arguments.
//   kvanalytics [--container-root <dir>] reliability [--kill] PAIR...
//   kvanalytics counters FILE --counters N --version V [--kill] [bump P S D | set P S C | clear]...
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
#include "analytics/identities.h"
#include "analytics/session_id.h"
#include "platform/core/container.h"
#include "platform/core/file_system.h"
#include "platform/core/json.h"
#include "platform/core/property_list.h"
#include "tools/kvanalytics/mmap_commands.h"

namespace {

constexpr const char* kUsage =
    "usage: kvanalytics [--container-root <dir>] settings [--defaults | --shared-defaults | <file>]\n"
    "       kvanalytics [--container-root <dir>] event <name> [--payload <json-object>] [--module <m>]\n"
    "                   [--sub-event <s>] [--tag <n>] [--rate <n>] [--time <seconds>] [--privacy <json>]\n"
    "       kvanalytics [--container-root <dir>] identity [--set-logged-in <json-object>] [--renew-session]\n"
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
    "  --container-root <dir>   the container root (default $KV_CONTAINER_ROOT)\n"
    "Exit status: 0 printed, 1 unreadable file or refused event, 2 bad arguments.\n"
    "\n"
    "       kvanalytics [--container-root <dir>] reliability [--kill] PAIR...\n"
    "       kvanalytics counters FILE --counters N --version V [--kill] [OP...]\n"
    "reliability  writes each pair in order into this process's reliability page file (and its\n"
    "          crash annotation): KEY=TEXT a string, KEY:=NUMBER a number, KEY=- a removal; prints\n"
    "          the page file's path (Application Support/AppExit/TerminationInfo/<lifecycle id>).\n"
    "counters  opens (or creates) the counter FILE of N counters and version V, applies each OP in\n"
    "          order (bump P S D: add D to the pair's counter; set P S C: set it to C; clear), then\n"
    "          prints every used counter as JSON [[primary, secondary, value], ...].\n"
    "  --kill   after printing, the process ends itself with SIGKILL (nothing else is saved).\n"
    "Exit status: 0 done, 1 the file cannot be made, 2 bad arguments.\n";

}  // namespace

int usageError(const std::string& message) {
  std::fprintf(stderr, "kvanalytics: %s\n%s", message.c_str(), kUsage);
  return 2;
}

namespace {

int failure(const std::string& message) {
  std::fprintf(stderr, "kvanalytics: %s\n", message.c_str());
  return 1;
}

std::optional<uint64_t> parseUnsigned(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// --- settings -------------------------------------------------------------------------------

int printSettings(const KVAnalyticsExperimentValues& values) {
  platform::Ref<platform::Error> error;
  auto data = platform::PropertyListSerialization::dataWithPropertyList(
      KVAnalyticsExperimentValuesDictionary(values), platform::PropertyListSerialization::Format::XML, &error);
  if (!data) return failure("the settings cannot be written as a property list: " + error->localizedDescription());
  std::fwrite(data->bytes().data(), 1, data->length(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int settingsCommand(const std::vector<std::string>& args) {
  if (args.size() > 1) return usageError("settings takes at most one argument");
  const std::string which = args.empty() ? "--shared-defaults" : args[0];
  if (which == "--defaults") return printSettings(KVAnalyticsDefaultConstructedExperimentValues());
  if (which == "--shared-defaults") return printSettings(KVAnalyticsSharedDefaultExperimentValues());
  if (which.starts_with("-")) return usageError("unknown settings option " + which);

  auto bytes = platform::fs::readFile(which);
  if (!bytes) return failure(which + ": cannot be read");
  platform::Id read = platform::PropertyListSerialization::propertyListWithData(*bytes);
  if (!read) read = platform::JSONSerialization::JSONObjectWithData(*bytes);
  if (!read) return failure(which + ": neither a property list nor JSON");
  auto dictionary = platform::cast<platform::Dictionary>(read);
  if (!dictionary) return failure(which + ": not a dictionary");
  return printSettings(KVAnalyticsExperimentValuesFromDictionary(dictionary));
}

// --- event ----------------------------------------------------------------------------------

// The privacy option's members into the metadata; a message for what does not fit.
std::optional<std::string> applyPrivacy(const std::string& text, KVAnalyticsPrivacyContext& privacy) {
  auto object = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(text));
  if (!object) return "--privacy needs a JSON object";
  std::optional<std::string> problem;
  object->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool& stop) {
    const std::string name = platform::describe(key);
    auto number = platform::cast<platform::Number>(value);
    const bool integral = number && number->isInteger() && !number->isBool();
    if (name == "experimental_privacy_context" && platform::isKind<platform::Dictionary>(value)) {
      privacy.experimentalPrivacyContext = platform::cast<platform::Dictionary>(value);
    } else if (name == "ipf_product" && integral && number->longLongValue() >= 0 &&
               number->unsignedLongLongValue() <= std::numeric_limits<uint32_t>::max()) {
      privacy.ipfProduct = platform::num(static_cast<unsigned>(number->unsignedLongLongValue()));
    } else if (name == "mcp_product_id" && integral) {
      privacy.mcpProductId = number;
    } else {
      problem = "--privacy: unexpected member or value \"" + name + "\"";
      stop = true;
    }
  });
  return problem;
}

int eventCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0].starts_with("-")) return usageError("event needs a name");
  const std::string name = args[0];
  KVStructuredLogEventMetadata metadata;
  metadata.timestamp = platform::Date::now()->timeIntervalSince1970();
  platform::Ref<platform::Dictionary> payload = platform::Dictionary::make();

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) return usageError(option + " needs a value");
    const std::string& value = args[++i];
    if (option == "--payload") {
      platform::Id parsed = platform::JSONSerialization::JSONObjectWithData(value, platform::JSONSerialization::kFragmentsAllowed);
      if (platform::isKind<platform::Null>(parsed)) {
        payload = nullptr;
      } else if (auto object = platform::cast<platform::Dictionary>(parsed)) {
        payload = object;
      } else {
        return usageError("--payload needs a JSON object (or null)");
      }
    } else if (option == "--module") {
      metadata.module = value;
    } else if (option == "--sub-event") {
      metadata.subEventName = value;
    } else if (option == "--tag" || option == "--rate") {
      auto number = parseUnsigned(value);
      if (!number) return usageError(option + " needs an unsigned integer");
      (option == "--tag" ? metadata.eventTag : metadata.appliedSampleRate) = *number;
    } else if (option == "--time") {
      auto seconds = parseSeconds(value);
      if (!seconds) return usageError("--time needs seconds since 1970");
      metadata.timestamp = *seconds;
    } else if (option == "--privacy") {
      if (auto problem = applyPrivacy(value, metadata.privacyContext)) return usageError(*problem);
    } else {
      return usageError("unknown event option " + option);
    }
  }

  std::string refusal;
  auto event = KVAnalyticsEvent::withPayload(name, payload, metadata, &refusal);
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
  if (!object) return "--set-logged-in needs a JSON object";
  std::optional<std::string> problem;
  object->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool& stop) {
    const std::string name = platform::describe(key);
    std::optional<std::string>* field = name == "uid"               ? &identity.userID
                                        : name == "account_id"      ? &identity.accountID
                                        : name == "actor_id"        ? &identity.actorID
                                        : name == "app_uid"         ? &identity.appUID
                                        : name == "analytics_claim" ? &identity.analyticsClaim
                                                                    : nullptr;
    if (field == nullptr) {
      problem = "--set-logged-in: unknown key \"" + name + "\"";
    } else if (auto textValue = platform::cast<platform::String>(value)) {
      *field = textValue->utf8();
    } else if (!platform::isKind<platform::Null>(value)) {
      problem = "--set-logged-in: \"" + name + "\" needs text or null";
    }
    if (problem) stop = true;
  });
  return problem;
}

int identityCommand(const std::vector<std::string>& args) {
  std::optional<KVAnalyticsUserIdentity> loggedIn;
  bool renew = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--renew-session") {
      renew = true;
    } else if (args[i] == "--set-logged-in") {
      if (i + 1 >= args.size()) return usageError("--set-logged-in needs a value");
      KVAnalyticsUserIdentity identity;
      if (auto problem = parseLoggedIn(args[++i], identity)) return usageError(*problem);
      loggedIn = identity;
    } else {
      return usageError("unknown identity option " + args[i]);
    }
  }
  if (loggedIn) KVAnalyticsLoggedInUser::shared().setIdentity(*loggedIn);

  auto sessionIds = QMAnalyticsSessionIdProvider_FoA::make();
  if (renew) {
    (void)sessionIds->sessionId();
    sessionIds->updateSessionId();
  }
  const std::string sessionId = sessionIds->sessionId();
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

}  // namespace

int main(int argc, char** argv) {
  if (!platform::Container::configureFromArguments(argc, argv)) return usageError("--container-root needs a directory");
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (args.empty()) return usageError("a command is needed");
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "reliability") return reliabilityCommand(args);
  if (command == "counters") return countersCommand(args);
  if (command == "settings") return settingsCommand(args);
  if (command == "event") return eventCommand(args);
  if (command == "identity") return identityCommand(args);
  return usageError("unknown command " + command);
}
