// rvz: RezadiVuzizu's view of a container, as Pushmend sees it.
//
//   rvz [--container-root DIR] [--events] [COMMAND ARG...]
//
// With a command on the command line, runs it; without one, reads commands from standard input,
// one per line (empty lines and lines starting with "#" are skipped), all in one process, so
// overrides set by one line are seen by the next. The last argument of a line (DEFAULT, JSON)
// is the rest of the line.
//
// Exit status: 0 when every command ran; 1 when an override change did not reach the user-defaults
// file; 2 on a usage error (unknown command or option, missing or extra arguments, a DEFAULT,
// SPECIFIER or UNIT not of its type, JSON that is no property-list value); later lines still run.
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/host_app_identity.h"
#include "platform/app/container.h"
#include "platform/cli/tool_main.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"
#include "rezadivuzizu/extension_experiments.h"
#include "rezadivuzizu/startup_configs.h"
#include "session/deviceid/family_device_id.h"
#include "session/shared_feature_sets.h"

namespace {

constexpr const char* kUsage =
    "usage: rvz [--container-root DIR] [--events] [COMMAND ARG...]\n"
    "\n"
    "Reads RezadiVuzizu configuration from the app group's user defaults and shared container, as\n"
    "Pushmend does (main bundle from KV_MAIN_BUNDLE, else Pushmend's Info.plist beside the tool).\n"
    "Without a command, reads commands from standard input, one per line.\n"
    "\n"
    "  --events                    after the commands, print every record the units' loggers\n"
    "                              hold (reader mode) on stderr, one JSON line each:\n"
    "                              {\"event\", \"realtime\", \"fields\"}\n"
    "\n"
    "commands:\n"
    "  get-bool NAME DEFAULT       VALUE<TAB>SOURCE (DEFAULT: true or false)\n"
    "  get-int64 NAME DEFAULT      VALUE<TAB>SOURCE\n"
    "  get-double NAME DEFAULT     VALUE<TAB>SOURCE\n"
    "  get-string NAME DEFAULT     VALUE<TAB>SOURCE (DEFAULT: the rest of the line)\n"
    "  specifier NAME              local and stable specifier, 0x%016llx each\n"
    "  name SPECIFIER              the parameter's name, or an empty line\n"
    "  schema-hash UNIT            the schema hash compiled in for a unit type\n"
    "  mode                        dictionary or reader\n"
    "  set-override NAME JSON      override NAME with a JSON value (number, boolean, text, ...)\n"
    "  remove-override NAME        removes the override of NAME\n"
    "  clear-overrides             removes every override\n"
    "  experiment USER PARAM... [--expose] [--string]\n"
    "                              each extension experiment value of the user, one JSON value\n"
    "                              or null a line, read as the extensions read them (a number,\n"
    "                              or text with --string; --expose marks them exposed)\n"
    "  launcher-bool SPECIFIER DEFAULT [--no-exposure]\n"
    "                              the bool parameter read through the process-wide launcher\n"
    "                              set, as code without a user reads its switches (true or\n"
    "                              false; DEFAULT: true or false). Makes the app device id and\n"
    "                              the family device id when the container has none yet\n"
    "\n"
    "SPECIFIER and UNIT are 0x-hexadecimal or decimal. SOURCE is SERVER, OVERRIDE,\n"
    "DEFAULT__MISSING_SERVER_VALUE or DEFAULT__MISMATCH_PARAM_TYPE in dictionary mode; in reader\n"
    "mode the unit context's source (SERVER, OVERRIDE, DEFAULT__SERVER_RETURNED_NULL, ...), or\n"
    "UNKNOWN_SOURCE when no unit was asked (unknown name, no unit, parameters switched off).\n"
    "Exit status: 0; 1 when an override change did not reach the user-defaults file (one line\n"
    "says why; later lines still run); 2 after a usage error.\n";

std::optional<uint64_t> parseUnsigned(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseDouble(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string formatDouble(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

std::string hex64(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%016" PRIx64, value);
  return buffer;
}

/// Where the host app leaves extension experiment values: the app group's user defaults, or the
/// standard defaults without that group (as the facade's start-up chooses).
std::shared_ptr<foundation::KVUserDefaultsInterface> experimentDefaults() {
  auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyApp);
  auto defaults = group && group->userDefaults() ? group->userDefaults() : platform::UserDefaults::standard();
  return std::make_shared<foundation::KVPlatformUserDefaults>(defaults);
}

/// Whether a command made the shared feature sets, whose family device id may still be writing.
bool usedFeatureSets = false;
// Whether a command asked for the configuration (which makes the container root): only then do
// the units' loggers hold records for --events.
bool configurationAsked = false;
// An override change that did not reach the user-defaults file (the user defaults said why).
bool overrideNotWritten = false;

bool parseBool(const std::string& command, const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  throw UsageError{"DEFAULT of " + command + " must be true or false: " + text};
}

/// The commands' synopsis alone (the usage's command list), which each line read from standard
/// input is checked against: a line names a command, never --container-root or --events.
const Synopsis& lineSynopsis() {
  static const Synopsis synopsis = [] {
    const std::string_view usage = kUsage;
    return readSynopsis("rvz", "rvz COMMAND ARG...\n" + std::string(usage.substr(usage.find("\ncommands:\n"))));
  }();
  return synopsis;
}

/// Runs one command as `parseCommandLine` read it against the usage (its command, operands and
/// options: flags, each a command's own); throws UsageError. Every argument is checked before the
/// configuration is asked for, which makes the container root: a refused command leaves none behind.
void run(const CommandLine& line) {
  if (line.command.empty()) throw UsageError{"the command comes before '--'"};
  const std::string& command = line.command[0];
  // args[1...]: the operands, as the commands' usage counts them from the command
  std::vector<std::string> args{command};
  args.insert(args.end(), line.operands.begin(), line.operands.end());
  auto configs = [] {
    configurationAsked = true;
    return KVRezadiVuzizuStartupConfigs::getInstance();
  };
  auto want = [&](size_t count) {
    if (args.size() != count + 1) {
      throw UsageError{command + " takes " + std::to_string(count) + " argument" + (count == 1 ? "" : "s")};
    }
  };
  auto print = [](const std::string& value, int32_t source) {
    std::cout << value << '\t' << rezadivuzizu::valueSourceName(source) << '\n';
  };

  if (command == "get-bool") {
    want(2);
    const bool defaultValue = parseBool(command, args[2]);
    auto read = configs()->readBool(args[1], nullptr, defaultValue);
    print(read.value ? "true" : "false", read.source);
  } else if (command == "get-int64") {
    want(2);
    auto defaultValue = parseInt64(args[2]);
    if (!defaultValue) throw UsageError{"DEFAULT of get-int64 must be a 64-bit integer: " + args[2]};
    auto read = configs()->readInt64(args[1], nullptr, *defaultValue);
    print(std::to_string(read.value), read.source);
  } else if (command == "get-double") {
    want(2);
    auto defaultValue = parseDouble(args[2]);
    if (!defaultValue) throw UsageError{"DEFAULT of get-double must be a number: " + args[2]};
    auto read = configs()->readDouble(args[1], nullptr, *defaultValue);
    print(formatDouble(read.value), read.source);
  } else if (command == "get-string") {
    want(2);
    auto read = configs()->readString(args[1], nullptr, args[2]);
    print(read.value, read.source);
  } else if (command == "specifier") {
    want(1);
    auto pair = KVRezadiVuzizuStartupConfigs::convertParamNameToSpecifiers(args[1]);
    std::cout << hex64(pair.local) << ' ' << hex64(pair.stable) << '\n';
  } else if (command == "name") {
    want(1);
    auto specifier = parseUnsigned(args[1]);
    if (!specifier) throw UsageError{"SPECIFIER must be 0x-hexadecimal or decimal: " + args[1]};
    std::cout << KVRezadiVuzizuStartupConfigs::convertSpecifierToParamName(*specifier).value_or("") << '\n';
  } else if (command == "schema-hash") {
    want(1);
    auto unit = parseUnsigned(args[1]);
    if (!unit || *unit > 0x7FFFFFFF)
      throw UsageError{"UNIT must be a unit type, 0x-hexadecimal or decimal: " + args[1]};
    std::cout << KVRezadiVuzizuStartupConfigs::expectedSchemaHash(static_cast<int32_t>(*unit)).value_or("") << '\n';
  } else if (command == "mode") {
    want(0);
    std::cout << (configs()->usesStartupConfigReader() ? "reader" : "dictionary") << '\n';
  } else if (command == "set-override") {
    want(2);
    auto value =
        platform::JSONSerialization::JSONObjectWithData(args[2], platform::JSONSerialization::kFragmentsAllowed);
    if (!value || !platform::PropertyListSerialization::isValidPropertyList(value)) {
      throw UsageError{"JSON of set-override must be a JSON value without null: " + args[2]};
    }
    bool written = false;
    if (!configs()->setOverrideForParam(args[1], value, &written)) throw UsageError{"cannot override with " + args[2]};
    overrideNotWritten |= !written;
  } else if (command == "remove-override") {
    want(1);
    overrideNotWritten |= !configs()->removeOverrideForParam(args[1]);
  } else if (command == "clear-overrides") {
    want(0);
    overrideNotWritten |= !configs()->clearOverrides();
  } else if (command == "experiment") {
    const bool expose = line.has("--expose");
    const bool wantString = line.has("--string");
    const std::vector<std::string>& operands = line.operands;
    if (operands.size() < 2) throw UsageError{"experiment takes USER and at least one PARAM"};
    static const auto defaults = experimentDefaults();
    for (size_t i = 1; i < operands.size(); ++i) {
      auto value = KORUExtensionsExperimentReadValue(
          defaults, operands[i], operands[0],
          wantString ? &platform::isKind<platform::String> : &platform::isKind<platform::Number>, expose);
      std::cout << (value ? platform::JSONSerialization::stringWithJSONObject(
                                value, platform::JSONSerialization::kWritingFragmentsAllowed |
                                           platform::JSONSerialization::kWritingWithoutEscapingSlashes)
                          : std::string("null"))
                << '\n';
    }
  } else {  // launcher-bool, the last command of the usage
    const std::vector<std::string>& operands = line.operands;
    const bool logExposure = !line.has("--no-exposure");
    if (operands.size() != 2) throw UsageError{"launcher-bool takes SPECIFIER and DEFAULT"};
    auto specifier = parseUnsigned(operands[0]);
    if (!specifier) throw UsageError{"SPECIFIER must be a 64-bit unsigned number: " + operands[0]};
    const bool defaultValue = parseBool(command, operands[1]);
    usedFeatureSets = true;
    configurationAsked = true;
    std::cout << (rezadiVuzizuBoolWithoutLogging(QMSharedLauncherSet(), defaultValue, logExposure, *specifier) ? "true"
                                                                                                           : "false")
              << '\n';
  }
}

/// Splits a line into the command, its leading arguments and, for commands whose last argument
/// is free text, the rest of the line (after a "--" that stands before it, so that a text
/// beginning with "-" can be given: "get-string NAME -- -text"). This reads characters, not
/// words: where the free text begins depends on whether a "--" came before it, so the scan keeps
/// that itself; the words it gives are then read as every command line is (`parseCommandLine`).
std::vector<std::string> splitLine(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  auto word = [&] {
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    return line.substr(start, i - start);
  };
  skipSpace();
  words.push_back(word());
  const std::string command = words[0];
  const bool restIsText = command == "get-bool" || command == "get-int64" || command == "get-double" ||
                          command == "get-string" || command == "set-override";
  size_t operands = 0;
  bool operandsOnly = false;
  for (;;) {
    skipSpace();
    if (i >= line.size()) break;
    const bool ends = !operandsOnly && line.compare(i, 2, "--") == 0 &&
                      (i + 2 == line.size() || line[i + 2] == ' ' || line[i + 2] == '\t');
    if (restIsText && operands == 1 && !ends) {
      words.push_back(line.substr(i));
      ++operands;
      break;
    }
    words.push_back(word());
    if (ends) {
      operandsOnly = true;
    } else if (operandsOnly || !isOptionWord(words.back())) {
      ++operands;
    }
  }
  // get-string with nothing after the name has an empty default.
  if (command == "get-string" && operands == 1) words.emplace_back();
  return words;
}

int toolMain() {
  const CommandLine& commandLine = toolCommandLine();
  if (auto bad = platform::Container::setRootFromArguments(commandLine.all(platform::Container::kRootArgument))) throw UsageError{*bad};
  const bool events = commandLine.last("--events") != nullptr;  // before the command or among its options
  // Without a command, words after "--" would be a command's.
  if (commandLine.command.empty() && !commandLine.operands.empty()) {
    return printUsageError("rvz", "the command comes before '--'");
  }

  int status = 0;
  auto runReporting = [&](const auto& words) {
    try {
      run(words());
    } catch (const UsageError& e) {
      std::cout.flush();
      status = printUsageError("rvz", e.message);
    }
  };
  if (!commandLine.command.empty()) {
    runReporting([&] { return commandLine; });  // read by runTool against the whole usage
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
      runReporting([&] { return parseCommandLine(lineSynopsis(), splitLine(line)); });
      std::cout.flush();
    }
  }
  std::cout.flush();
  if (events && configurationAsked) {  // a refused command leaves no root behind
    for (const auto& logger : KVRezadiVuzizuStartupConfigs::getInstance()->unitLoggers()) {
      auto* aggregation = dynamic_cast<rezadivuzizu::KVRezadiVuzizuAggregationLogger*>(logger->client());
      if (!aggregation) continue;
      for (const auto& line : rezadivuzizu::eventJSONLines(aggregation->snapshot())) std::cerr << line << '\n';
    }
  }
  // The family device id writes on its own queue; let it finish before the process ends.
  if (usedFeatureSets) KVFamilyDeviceID::sharedInstance().waitForPendingWork();
  return status == 0 && overrideNotWritten ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("rvz", kUsage, argc, argv, [] { return toolMain(); });
}
