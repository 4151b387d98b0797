// kvanalytics reliability and kvanalytics counters: write through the shared reliability writer or
// a counter storage exactly as the library does, so that a test can kill the process and read the
// files from outside.
#include "tools/kvanalytics/mmap_commands.h"

#include "platform/cli/tool_main.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "analytics/reliability_store.h"
#include "perfmarkers/memory_mapped_counter_storage.h"
#include "platform/files/file_system.h"

namespace {

// Ends the process as the system kills an extension: no flush of anything but standard output.
[[noreturn]] void killSelf() {
  std::fflush(stdout);
  std::raise(SIGKILL);
  std::abort();  // not reached
}

std::optional<int32_t> parseInt32(std::string_view text) {
  int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Why `file` is no file to open as a counter file of `counters` counters and version `version`,
// or nothing when it is one, or when it is new in an existing folder. The storage clears or
// resizes whatever it opens and makes missing folders; the tool opens only what it made itself
// in the shape asked, so a mistyped path never turns a file of some other use into counters.
std::optional<std::string> notACounterFileToOpen(const std::string& file, int32_t counters, int32_t version) {
  const uint64_t size = 4 + 12 * static_cast<uint64_t>(counters);
  platform::Ref<platform::Error> error;
  // Only the version word is read, however many counters the file holds.
  platform::fs::PieceFile contents;
  const std::string shape = " counters and version " + std::to_string(version) + "; left unchanged";
  if (!contents.openForReading(file, platform::fs::FinalLink::follow, &error)) {
    if (!error || error->code() != ENOENT) return error ? error->localizedDescription() : file + ": cannot be read";
    const std::string folder = platform::fs::deletingLastPathComponent(file);
    bool isDirectory = false;
    if (!folder.empty() && (!platform::fs::fileExists(folder, &isDirectory) || !isDirectory)) {
      return file + ": the folder " + folder + " does not exist";
    }
    return std::nullopt;
  }
  if (contents.size() > size) {
    return file + ": not a counter file of " + std::to_string(counters) + shape + " (larger than " +
           std::to_string(size) + " bytes)";
  }
  std::string bytes;
  if (!contents.read(0, 4, bytes)) return file + ": cannot be read";
  int32_t stored = 0;
  if (bytes.size() >= 4) std::memcpy(&stored, bytes.data(), 4);
  if (contents.size() != size || stored != version) {
    return file + ": not a counter file of " + std::to_string(counters) + shape + " (" +
           std::to_string(contents.size()) + " bytes" +
           (bytes.size() >= 4 ? ", version " + std::to_string(stored) : std::string()) + ")";
  }
  return std::nullopt;
}

}  // namespace

int reliabilityCommand(const std::vector<std::string>& operands, const CommandLine& line) {
  const bool kill = line.has("--kill");
  std::vector<std::pair<std::string, platform::Id>> pairs;
  for (const std::string& arg : operands) {
    const size_t equals = arg.find('=');
    if (equals == std::string::npos || equals == 0) return usageError("reliability takes KEY=TEXT, KEY:=NUMBER or KEY=-, not " + arg);
    const std::string value = arg.substr(equals + 1);
    if (arg[equals - 1] == ':') {
      if (equals == 1) return usageError("a pair needs a key: " + arg);
      auto number = parseNumber(value);
      if (!number) return usageError("not a finite number in " + arg);
      pairs.emplace_back(arg.substr(0, equals - 1), platform::Number::withDouble(*number));
    } else {
      pairs.emplace_back(arg.substr(0, equals), value == "-" ? nullptr : platform::Id(platform::str(value)));
    }
  }
  auto* writer = sharedReliabilityKeyValueStoreWriter();
  if (writer == nullptr) return 1;  // its creation said why on one line
  for (const auto& [key, value] : pairs) (void)KVReliabilityWriteSharedValue(key, value);
  std::printf("%s\n", writer->path().c_str());
  if (kill) killSelf();
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int countersCommand(const std::vector<std::string>& operands, const CommandLine& line) {
  if (operands.empty() || operands[0].empty()) return usageError("counters needs a FILE");
  const std::string& file = operands[0];
  std::optional<int32_t> counters;
  std::optional<int32_t> version;
  const bool kill = line.has("--kill");
  struct Op {
    char kind;  // 'b' bump, 's' set, 'c' clear
    int32_t primary = 0, secondary = 0, amount = 0;
  };
  std::vector<Op> ops;
  for (size_t i = 1; i < operands.size(); ++i) {  // the operations' words follow FILE
    const std::string& arg = operands[i];
    if (arg == "clear") {
      ops.push_back({'c'});
    } else if (arg == "bump" || arg == "set") {
      if (i + 3 >= operands.size()) return usageError(arg + " needs three 32-bit integers");
      auto p = parseInt32(operands[i + 1]), s = parseInt32(operands[i + 2]), n = parseInt32(operands[i + 3]);
      if (!p || !s || !n) return usageError(arg + " needs three 32-bit integers");
      ops.push_back({arg[0], *p, *s, *n});
      i += 3;
    } else {
      return usageError("unknown counters operation " + arg);
    }
  }
  for (const char* option : {"--counters", "--version"}) {
    for (const GivenOption* given : line.each(option)) {
      const std::optional<int32_t> number = parseInt32(*given->value);
      if (!number || (given->name == "--counters" && *number < 0)) {
        return usageError(given->name + (given->name == "--counters" ? " needs a count from 0 to 2147483647" : " needs a 32-bit integer") +
                          ", not '" + *given->value + "'");
      }
      (given->name == "--counters" ? counters : version) = number;
    }
  }
  if (!counters || !version) return usageError("counters needs --counters N and --version V");
  if (auto refused = notACounterFileToOpen(file, *counters, *version)) return failure(*refused);

  KVMemoryMappedCounterStorage storage(*counters, file, *version);
  if (storage.byteArrayNull()) return 1;  // the storage said why on one line
  for (const Op& op : ops) {
    if (op.kind == 'b') storage.bumpCounter(op.primary, op.secondary, op.amount);
    if (op.kind == 's') storage.setCounter(op.primary, op.secondary, op.amount, nullptr);
    if (op.kind == 'c') storage.clear();
  }
  std::string json = "[";
  for (const KVReliabilityStatisticsCounter& c : storage.allCounters().value_or(std::vector<KVReliabilityStatisticsCounter>{})) {
    if (json.size() > 1) json += ",";
    json += "[" + std::to_string(c.primaryId) + "," + std::to_string(c.secondaryId) + "," + std::to_string(c.value) + "]";
  }
  std::printf("%s]\n", json.c_str());
  if (kill) killSelf();
  return std::fflush(stdout) == 0 ? 0 : 1;
}
