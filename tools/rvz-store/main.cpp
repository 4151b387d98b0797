// rvz-store: RezadiVuzizu value-store files as the extension sees them.
//
//   rvz-store pick DIR
//   rvz-store check [--keep] FILE
//   rvz-store read FILE bool|int64|double|string SLOT DEFAULT
//   rvz-store info FILE
//   rvz-store build IN.json OUT [--envelope]
//   rvz-store params FILE
//   rvz-store overrides FILE
//   rvz-store apply MAP OVERRIDES OUTDIR
//   rvz-store get FILE [OPTIONS] SPECIFIER DEFAULT [SPECIFIER DEFAULT...]
//
// Exit status: 0 on success; 1 when the file does not verify (check, read, info) or cannot be
// listed, read or written; 2 on a usage error.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/formats/json.h"
#include "rezadivuzizu/core/context/context.h"
#include "rezadivuzizu/params/overrides.h"
#include "rezadivuzizu/params/params_map.h"
#include "rezadivuzizu/storage/logger.h"
#include "rezadivuzizu/storage/value_store.h"
#include "rezadivuzizu/storage/value_store_builder.h"

namespace {

using namespace rezadivuzizu;

// Files named on the command line, read whole through the one bounded read: a folder, a FIFO, a
// device or a file over the cap is refused before a byte is read. Maps, overrides and the JSON of
// a store are a few megabytes at most (the extension reads maps and overrides of up to 4 MiB).
constexpr platform::fs::ReadLimits kInputReadLimits{.maxBytes = 64ull << 20};

// The option spellings here are the ones looked up by name further down (has, each and lastOr on
// the command line), and the command names are the strings toolMain compares. A rename has to be
// made in both places.
constexpr const char* kUsage =
    "usage: rvz-store COMMAND ARG...\n"
    "\n"
    "Inspects RezadiVuzizu value-store files (FlatBuffers, bare or in their envelope) as the\n"
    "extension reads them through a memory map.\n"
    "\n"
    "commands:\n"
    "  pick DIR                    the current file of a unit directory: PATH<TAB>N, or <TAB>-1\n"
    "                              when there is none (N.mctable needs its N.meta sidecar)\n"
    "  check [--keep] FILE         ok (exit 0), or the rezadivuzizu_error fields on one line\n"
    "                              (exit 1); a corrupt or empty file is deleted unless --keep\n"
    "  read FILE TYPE SLOT DEFAULT VALUE<TAB>0xINFO<TAB>TIER as a context read gets it; TYPE is\n"
    "                              bool, int64, double or string; DEFAULT is returned when the\n"
    "                              slot holds no readable value\n"
    "  info FILE                   the file's header values as JSON\n"
    "  build IN.json OUT [--envelope]\n"
    "                              writes a store from JSON in the form flatc --json prints\n"
    "  params FILE                 a parameter map (v4 with its names file, or text) as one JSON\n"
    "                              object per record, then {\"named\": {KEY: VALUE or null}}\n"
    "  overrides FILE              an mc_overrides.json file as read: {\"entries\": [[CONFIG,\n"
    "                              PARAM, VALUE], ...], \"error\": TEXT, \"experiments\": {...}}\n"
    "  apply MAP OVERRIDES OUTDIR  applies OVERRIDES to MAP's records, prints one JSON line per\n"
    "                              override {specifier, type, value} and writes the table back to\n"
    "                              OUTDIR/mc_overrides.json\n"
    "  get FILE [--as TYPE] [--without-logging] [--ignore-override] [--overrides FILE --map FILE]\n"
    "      [--events] [--] SPECIFIER DEFAULT [SPECIFIER DEFAULT...]\n"
    "                              typed reads through a unit context over the store, in one\n"
    "                              process: VALUE<TAB>SOURCE per read. A file that does not\n"
    "                              verify gives a unit without store (source\n"
    "                              DEFAULT__NO_DATA_ON_DISK). SPECIFIER is decimal or 0x hex.\n"
    "    --as bool|int64|double|string  read every specifier as this type (default: the\n"
    "                              specifier's own value type)\n"
    "    --without-logging         reads log no exposure\n"
    "    --ignore-override         skip overrides\n"
    "    --overrides FILE --map FILE\n"
    "                              overrides (mc_overrides.json) matched against the map's records\n"
    "    --events                  print the unit logger's events on stderr, one JSON line each:\n"
    "                              {\"event\", \"realtime\", \"fields\"}\n"
    "    --                        ends the options: the words after it are operands\n"
    "\n"
    "read, info and get never delete a file. Exit status: 0; 1 when the file does not verify or cannot\n"
    "be read or written (apply: also when the written file could not be replaced); 2 on a usage\n"
    "error. A map or overrides file that does not parse is not an error: it reads as empty (or\n"
    "with its error text), as the extension reads it.\n";

// Collects in memory what the store and the overrides table log, so that a command can decide
// afterwards which events to print and on which stream. Make one before opening a store, because
// the store takes its logger at construction.
class Recorder {
 public:
  Recorder() {
    auto client = std::make_unique<KVRezadiVuzizuAggregationLogger>();
    // Taken before the std::move below, which leaves client null.
    aggregation_ = client.get();
    logger_ = std::make_shared<KVRezadiVuzizuLogger>("", 0, "", "rvz-store", std::move(client), nullptr, false);
  }
  [[nodiscard]] const std::shared_ptr<KVRezadiVuzizuLogger>& logger() const { return logger_; }
  // Returns its own vector, oldest event first as the callers use it: printUnusableStore and
  // printFailure treat the last element as the error that decided.
  [[nodiscard]] std::vector<KVRezadiVuzizuAggregationLogger::EventRecord> errors() const {
    return aggregation_->snapshot().events;
  }

 private:
  // Not owned: the client was handed to the logger, so this pointer is used only while logger_ is
  // held.
  KVRezadiVuzizuAggregationLogger* aggregation_;
  std::shared_ptr<KVRezadiVuzizuLogger> logger_;
};

// Picks four keys in a fixed order and skips the ones an event lacks, so err_name A with
// err_message B gives "err_name=A<TAB>err_message=B". An event with none of the four gives an
// empty string.
std::string errorLine(const KVRezadiVuzizuEventFields& fields) {
  std::string line;
  for (const char* key : {"err_name", "call_path", "err_message", "manager_name"}) {
    auto it = fields.find(key);
    if (it == fields.end()) continue;
    // The tab is written before each field except the first one found, so a skipped key leaves no
    // stray or trailing tab.
    if (!line.empty()) line += '\t';
    line += std::string(key) + "=" + it->second;
  }
  return line;
}

/// Opens FILE as the extension does (memory-mapped); prints why it is unusable and returns
/// false when it does not verify.
bool openStore(const std::string& path, bool deleteCorrupted, Recorder& recorder,
               std::unique_ptr<KVRezadiVuzizuValueStore>& store) {
  // The store object is set even when the result is false, so callers must go by the return value
  // and not by the pointer. Only check asks for deletion; read and info pass false for
  // deleteCorrupted.
  store = std::make_unique<KVRezadiVuzizuValueStore>(path, recorder.logger(), false, false, 0, deleteCorrupted);
  return store->hasContent();
}

/// Why `path` cannot be a store at all (missing, not a regular file, empty unless `emptyIsStore`),
/// in one line naming it; nullopt when the store's reader is to decide. The reader records such a
/// file as several error events, and a refused one on standard error as well.
std::optional<std::string> unusableStoreFile(const std::string& path, bool emptyIsStore = false) {
  bool settled = false;
  std::optional<platform::fs::FileStamp> stamp = platform::fs::fileStamp(path, &settled);
  // An empty stamp means the examination itself failed, while a stamp with present false means the
  // path was examined and nothing is there. The two get different messages.
  if (!stamp) return path + ": cannot be examined: " + platform::fs::errnoText(errno);
  if (!stamp->present) return path + ": no such file";
  if (stamp->directory) return path + " is a folder, not a store file";
  if (!stamp->regularFile) return path + " is not a regular file";
  // Reached only for a regular file, so a size of 0 does mean a file without content.
  if (stamp->size == 0 && !emptyIsStore) return path + " is empty";
  // One that cannot be opened is told here, once: the reader would say it on standard error and
  // record it as well, two lines for one fault.
  int openError = 0;
  // Opened only to learn whether it can be. The descriptor is closed at once and the store later
  // opens the path by itself, so nullopt says nothing about the content.
  const int fd = platform::fs::openReadOnly(path, &openError);
  if (fd < 0) return path + ": cannot open: " + platform::fs::errnoText(openError);
  (void)platform::fs::closeDescriptor(fd);
  return std::nullopt;
}

/// For read and info, of a file that does not verify: one line, the last error the reader
/// recorded (the one that decided).
void printUnusableStore(const std::string& path, const Recorder& recorder) {
  auto errors = recorder.errors();
  // The fallback text also guards back(), which is undefined on an empty vector.
  std::cerr << "rvz-store: " << path << ": "
            << (errors.empty() ? std::string("not a value store") : errorLine(errors.back().fields)) << "\n";
}

// With stdoutLine, the last event goes to standard output without the program's prefix and the
// earlier ones to standard error: of three events, two land on stderr and the third on stdout.
// Without it all go to stderr. With no events nothing is printed.
void printFailure(const Recorder& recorder, bool stdoutLine) {
  auto errors = recorder.errors();
  for (size_t i = 0; i < errors.size(); ++i) {
    bool last = i + 1 == errors.size();
    if (last && stdoutLine)
      std::cout << errorLine(errors[i].fields) << "\n";
    else
      std::cerr << "rvz-store: " << errorLine(errors[i].fields) << "\n";
  }
}

/// The whole text as an unsigned number, decimal or with "0x" hexadecimal.
template <typename T>
std::optional<T> parseUnsignedText(std::string_view text) {
  // std::from_chars does not accept a "0x" prefix even in base 16, so it is cut off here: "0x1F"
  // is parsed as "1F" and gives 31. A bare "0x" fails the length test, stays decimal, stops at the
  // x and is refused below.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Comparing end with the end of the text refuses trailing characters such as "12a", and ec
  // refuses overflow: 4294967296 does not fit a uint32_t. For an unsigned T a leading minus is
  // refused too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> parseSlot(std::string_view text) { return parseUnsignedText<uint32_t>(text); }

// The signed and floating-point counterpart of parseUnsignedText, without its hexadecimal form: as
// an int64, "0x10" stops after the 0 and is refused. A leading minus is accepted, a leading plus
// is not. For double, "inf" and "nan" are accepted.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// std::to_chars without a precision writes the shortest text that reads back as the same double,
// so 0.1 prints as "0.1" and nothing is lost. That text is at most 24 characters, well within the
// buffer, and it has no terminator, hence the construction from a range.
std::string doubleText(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

int pick(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"pick takes DIR"};
  std::string dir = args[0];
  // A unit directory that is missing or no folder is a mistake in the command, not a unit
  // without a current file.
  std::optional<platform::fs::FileStamp> stamp = platform::fs::fileStamp(dir);
  // Stays null in two cases: the folder is fine, or it could not be examined at all. The next
  // condition tells them apart through stamp, and only the second falls back to the errno text.
  const char* why = !stamp ? nullptr : !stamp->present ? "no such folder" : !stamp->directory ? "not a folder" : nullptr;
  if (!stamp || why != nullptr) {
    std::cerr << "rvz-store: " << dir << ": " << (why != nullptr ? why : platform::fs::errnoText(errno)) << "\n";
    return 1;
  }
  // The lookup is given the directory with a closing slash, so "units/7" becomes "units/7/" and a
  // path that already ends in one is left alone.
  if (!dir.ends_with("/")) dir += "/";
  platform::Ref<platform::Error> error;
  auto [path, generation] = findPathToLatestFlatbuffer(dir, &error);
  // A listing that failed is status 1. A folder that was listed but holds no current file is a
  // normal answer with status 0, so the error has to be tested before the path.
  if (error) {
    std::cerr << "rvz-store: cannot list " << dir << ": " << errorText(error.get()) << "\n";
    return 1;
  }
  std::cout << path << "\t" << generation << "\n";
  // The explanation goes to standard error so that standard output keeps its single PATH<TAB>N
  // line for scripts.
  if (path.empty()) std::cerr << "rvz-store: " << dir << ": no current file (an N.mctable beside its N.meta)\n";
  return 0;
}

int check(const std::vector<std::string>& rest, const CommandLine& line) {
  const bool keep = line.has("--keep");
  if (rest.size() != 1) throw UsageError{"check takes [--keep] FILE"};
  // An empty file is the reader's to judge (and to delete without --keep).
  if (auto reason = unusableStoreFile(rest[0], true)) {
    std::cerr << "rvz-store: " << *reason << "\n";
    return 1;
  }
  Recorder recorder;
  std::unique_ptr<KVRezadiVuzizuValueStore> store;
  // Without --keep this call may remove the file, which makes check the one command here that
  // opens a store with deletion allowed.
  if (openStore(rest[0], !keep, recorder, store)) {
    std::cout << "ok\n";
    return 0;
  }
  // The deciding error takes the place of "ok" on standard output, so a script reads one result
  // line in either case.
  printFailure(recorder, true);
  return 1;
}

int read(const std::vector<std::string>& args) {
  if (args.size() != 4) throw UsageError{"read takes FILE TYPE SLOT DEFAULT"};
  const std::string& type = args[1];
  // The slot, type and default are all checked before the file is touched, so a mistyped argument
  // is reported as a usage error even when the file is missing too.
  auto slot = parseSlot(args[2]);
  if (!slot) throw UsageError{"SLOT must be an unsigned 32-bit number: " + args[2]};
  const std::string& def = args[3];
  // At most one of these three is filled, by the branch for its type, and the matching branch
  // after the store is open dereferences it without another test. For string all stay empty and
  // def itself is the default.
  std::optional<bool> boolDefault;
  std::optional<int64_t> int64Default;
  std::optional<double> doubleDefault;
  if (type == "bool") {
    if (def == "true" || def == "1") boolDefault = true;
    if (def == "false" || def == "0") boolDefault = false;
    if (!boolDefault) throw UsageError{"DEFAULT of a bool must be true or false: " + def};
  } else if (type == "int64") {
    // The assigned optional is what gets tested, not the number in it, so a default of 0 counts as
    // valid.
    if (!(int64Default = parseNumber<int64_t>(def))) throw UsageError{"DEFAULT is not an int64: " + def};
  } else if (type == "double") {
    if (!(doubleDefault = parseNumber<double>(def))) throw UsageError{"DEFAULT is not a double: " + def};
  } else if (type != "string") {
    throw UsageError{"TYPE must be bool, int64, double or string: " + type};
  }
  if (auto reason = unusableStoreFile(args[0])) {
    std::cerr << "rvz-store: " << *reason << "\n";
    return 1;
  }
  Recorder recorder;
  std::unique_ptr<KVRezadiVuzizuValueStore> store;
  if (!openStore(args[0], false, recorder, store)) {
    printUnusableStore(args[0], recorder);
    return 1;
  }
  std::string value;
  uint32_t info = 0;
  uint8_t tier = kNoTier;
  if (type == "bool") {
    uint8_t byte = store->getBoolData(*slot);
    info = store->getBoolInfo(*slot);
    // The stored bit 0x80 is the answer only when both bits of 0x11 are clear; otherwise the
    // default is used. So 0x80 reads as true and 0x00 as false, while 0x81 and 0x90 both give
    // DEFAULT.
    value = ((byte & 0x11) == 0 ? (byte & 0x80) != 0 : *boolDefault) ? "true" : "false";
    tier = store->getTier(1, *slot);
  } else if (type == "int64") {
    // The info word has to be fetched first, because the data read takes it as an argument. The
    // double and string branches follow the same order.
    info = store->getInt64Info(*slot);
    value = std::to_string(store->getInt64Data(*slot, info, *int64Default));
    tier = store->getTier(2, *slot);
  } else if (type == "double") {
    info = store->getDoubleInfo(*slot);
    value = doubleText(store->getDoubleData(*slot, info, *doubleDefault));
    // The type number for getTier is 4 for double and 3 for string, so the numbers do not follow
    // the order of these branches.
    tier = store->getTier(4, *slot);
  } else {
    info = store->getStringInfo(*slot);
    value = std::string(store->getStringData(*slot, info, def));
    tier = store->getTier(3, *slot);
  }
  char infoText[16];
  // The text is at most "0x" and eight digits plus the terminator, 11 bytes of the 16.
  std::snprintf(infoText, sizeof infoText, "0x%08" PRIx32, info);
  // The tier is a uint8_t, which a stream would print as a character; widening it to unsigned
  // prints the number.
  std::cout << value << "\t" << infoText << "\t" << unsigned{tier} << "\n";
  return 0;
}

int info(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"info takes FILE"};
  if (auto reason = unusableStoreFile(args[0])) {
    std::cerr << "rvz-store: " << *reason << "\n";
    return 1;
  }
  Recorder recorder;
  std::unique_ptr<KVRezadiVuzizuValueStore> store;
  if (!openStore(args[0], false, recorder, store)) {
    printUnusableStore(args[0], recorder);
    return 1;
  }
  using namespace platform;
  auto versions = MutableDictionary::make();
  std::map<uint32_t, int32_t> sorted(store->epVersions().begin(), store->epVersions().end());
  // JSON object keys must be strings, so key 12 with version 3 becomes "12": 3. Note that
  // setObject takes the value first and the key second.
  for (auto [key, version] : sorted) versions->setObject(num(version), str(std::to_string(key)));
  auto root = dict({{"schemaHash", str(store->getSchemaHash())},
                    {"appVersion", str(store->getAppVersion())},
                    {"deviceId", str(store->getDeviceId())},
                    {"cacheTimestamp", num(static_cast<long long>(store->getCacheTimestamp()))},
                    {"firstUnitId", str(store->getFirstUnitId())},
                    {"payloadSize", num(static_cast<unsigned long long>(store->getPayloadSize()))},
                    {"epVersions", versions}});
  // Sorted keys keep the output the same from run to run, so two files can be compared as text.
  std::cout << JSONSerialization::stringWithJSONObject(root, JSONSerialization::kWritingSortedKeys) << "\n";
  return 0;
}

/// A file named on the command line, read whole; throws the read's one-line reason.
std::string readWholeFile(const std::string& path) {
  platform::Ref<platform::Error> error;
  auto text = platform::fs::readFile(path, kInputReadLimits, &error);
  // Thrown as a std::runtime_error, which toolMain turns into one line on standard error and
  // status 1. The second text covers a failed read that set no error.
  if (!text) throw std::runtime_error(error ? error->localizedDescription() : "cannot read " + path);
  // Moves the string out of the optional; returning *text as it stands would copy the whole file.
  return std::move(*text);
}

int build(const std::vector<std::string>& rest, const CommandLine& line) {
  const bool envelope = line.has("--envelope");
  if (rest.size() != 2) throw UsageError{"build takes IN.json OUT [--envelope]"};
  platform::Ref<platform::Error> error;
  const std::string json = readWholeFile(rest[0]);
  std::string parseError;
  // Unlike a map or overrides file, JSON that cannot be turned into a store body is a failure
  // here, and OUT is not touched.
  auto body = valueStoreBodyFromJson(json, &parseError);
  if (!body) {
    std::cerr << "rvz-store: " << rest[0] << ": " << parseError << "\n";
    return 1;
  }
  std::optional<std::string> file = envelope ? envelopeValueStoreBody(*body) : body;
  // Can only be true with --envelope: the bare body was already tested above.
  if (!file) {
    std::cerr << "rvz-store: the store is too large for an envelope\n";
    return 1;
  }
  if (!platform::fs::writeFile(rest[1], *file, true, &error)) {
    std::cerr << "rvz-store: " << platform::fs::writeFailureText(rest[1], error.get()) << "\n";
    return 1;
  }
  return 0;
}


// Zero-padded to 16 digits, so specifiers line up and sort as text in numeric order; 1 becomes
// 0x0000000000000001. The 18 characters and the terminator fit the buffer, and parseUnsignedText
// reads the form back, so output of params or apply can be given to get.
std::string specifierText(uint64_t specifier) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, specifier);
  return text;
}

/// Text for JSON output: bytes that are not UTF-8 (a text map may hold any) become U+FFFD.
platform::Ref<platform::String> shown(std::string_view text) { return platform::str(platform::utf8Repaired(text)); }

/// Prints `object` as one line.
void printJsonLine(const platform::Id& object) {
  std::cout << platform::JSONSerialization::stringWithJSONObject(
                   object, platform::JSONSerialization::kWritingSortedKeys |
                               platform::JSONSerialization::kWritingWithoutEscapingSlashes)
            << "\n";
}

/// Parses a map as the extension does; a file that is missing is a usage-level failure here.
KVRezadiVuzizuParamsMapParser parseMap(const std::string& path) {
  (void)readWholeFile(path);  // only to say clearly when it is missing or unreadable
  KVRezadiVuzizuParamsMapParser parser;
  // Reads the path again by itself. No result is looked at, so a map that does not parse goes on
  // to the caller as whatever records the parser holds.
  parser.parseFile(path);
  return parser;
}

platform::Id paramValueObject(const KVRezadiVuzizuParamValue& value) {
  using namespace platform;
  // The case numbers are positions in the variant: bool, int64, double, string. If its
  // alternatives are reordered, std::get throws std::bad_variant_access, so the cases must change
  // with it. Any other alternative prints as null.
  switch (value.value.index()) {
    case 0: return boolean(std::get<bool>(value.value));
    case 1: return num(static_cast<long long>(std::get<int64_t>(value.value)));
    case 2: {
      double d = std::get<double>(value.value);
      // JSON has no infinity or NaN, so such a value is written as a string, for instance "inf".
      return std::isfinite(d) ? Id(num(d)) : Id(str(doubleText(d)));
    }
    case 3: return shown(std::get<std::string>(value.value));
    default: return null();
  }
}

int params(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"params takes FILE"};
  using namespace platform;
  auto parser = parseMap(args[0]);
  for (const auto& r : *parser.paramRecords()) {
    printJsonLine(dict({{"configName", shown(r.configName)},
                        {"paramName", shown(r.paramName)},
                        {"paramIndex", num(r.paramIndex)},
                        {"configIndex", num(r.configIndex)},
                        {"localParamIndex", num(r.localParamIndex)},
                        {"slotId", num(r.slotId)},
                        {"valueType", num(int{r.valueType})},
                        {"unitType", num(r.unitType)},
                        {"flag60", num(int{r.specifierFlag60})},
                        {"flag61", num(int{r.specifierFlag61})},
                        {"configId", num(r.configId)},
                        {"specifier", str(specifierText(localSpecifierOf(r)))}}));
  }
  auto named = MutableDictionary::make();
  // Only the value half of each entry is printed. The "named" line comes after all the records and
  // is printed even when there are no named parameters, so a reader can take it as the end of the
  // output.
  for (const auto& [key, entry] : *parser.namedParams()) named->setObject(paramValueObject(entry.second), shown(key));
  printJsonLine(dict({{"named", named}}));
  return 0;
}

int overrides(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"overrides takes FILE"};
  using namespace platform;
  // A parse error does not change the exit status; its text goes out in the "error" field beside
  // whatever entries were read.
  auto parsed = parseOverridesJson(readWholeFile(args[0]));
  auto entries = std::make_shared<MutableArray>();
  for (const auto& [key, value] : parsed.entries)
    entries->addObject(arr({shown(key.first), shown(key.second), shown(value)}));
  auto experiments = MutableDictionary::make();
  for (const auto& [universe, pair] : parsed.experimentOverrides)
    experiments->setObject(arr({shown(pair.first), shown(pair.second)}), shown(universe));
  printJsonLine(dict({{"entries", Ref<MutableArray>(entries)}, {"error", parsed.error}, {"experiments", experiments}}));
  return 0;
}

/// Gives the table every unit's records of the map and the overrides matched against them.
void fillOverridesTable(KVRezadiVuzizuOverridesTable& table, const KVRezadiVuzizuParamsMapParser& parser,
                        const KVRezadiVuzizuParsedOverrides& parsed) {
  // The table takes one list per unit type, so the flat record list is split first, keeping the
  // order within each unit. Unit types 2, 1, 2 give unit 1 the second record and unit 2 the first
  // and third.
  std::map<int32_t, KVRezadiVuzizuParamList> byUnit;
  for (const auto& r : *parser.paramRecords()) byUnit[r.unitType].push_back(r);
  for (auto& [unit, list] : byUnit) {
    // Counted before the list is moved into the table, since afterwards it no longer holds the
    // records.
    size_t count = list.size();
    table.setParamList(unit, std::make_shared<const KVRezadiVuzizuParamList>(std::move(list)));
    table.setUnitCount(unit, count);
  }
  // A second pass, so that each unit's list and count are in place before any override is matched.
  // Only the keys of byUnit are used here, as its lists were moved out above.
  for (const auto& [unit, list] : byUnit) applyOverrides(table, parsed, false, unit);
}

int apply(const std::vector<std::string>& args) {
  if (args.size() != 3) throw UsageError{"apply takes MAP OVERRIDES OUTDIR"};
  using namespace platform;
  auto parser = parseMap(args[0]);
  auto parsed = parseOverridesJson(readWholeFile(args[1]));
  // Only a message: the run goes on with the entries that were parsed, and the exit status does
  // not depend on it.
  if (!parsed.error.empty()) std::cerr << "rvz-store: " << args[1] << ": " << parsed.error << "\n";
  bool isDirectory = false;
  if (!fs::fileExists(args[2], &isDirectory) || !isDirectory)
    throw std::runtime_error("OUTDIR is not a directory: " + args[2]);

  Recorder recorder;
  KVRezadiVuzizuOverridesTable table(args[2], recorder.logger());
  fillOverridesTable(table, parser, parsed);

  auto snap = table.snapshot();
  // Merges the snapshot's containers, one per type, into a single ascending order by specifier.
  // Each specifier gets one line; if it were in several containers the last loop to store it would
  // win, and nulls come last.
  std::map<uint64_t, std::pair<const char*, Id>> lines;
  for (const auto& [s, v] : snap.bools) lines[s] = {"bool", boolean(v)};
  for (const auto& [s, v] : snap.int64s) lines[s] = {"int64", num(static_cast<long long>(v))};
  for (const auto& [s, v] : snap.doubles) lines[s] = {"double", std::isfinite(v) ? Id(num(v)) : Id(str(doubleText(v)))};
  for (const auto& [s, v] : snap.strings) lines[s] = {"string", shown(v)};
  for (const auto& [s, v] : snap.nulls) lines[s] = {"null", null()};
  for (const auto& [s, line] : lines)
    printJsonLine(dict({{"specifier", str(specifierText(s))}, {"type", str(line.first)}, {"value", line.second}}));
  // The lines above are already on standard output by now, even if this write fails. That is why
  // printFailure gets false: the errors go to standard error and do not mix with the JSON.
  if (!table.persist()) {
    printFailure(recorder, false);
    return 1;
  }
  return 0;
}

// Serves only get's --as; read compares its TYPE words itself, so a new type name has to be added
// in both.
uint32_t valueTypeNamed(const std::string& name) {
  if (name == "bool") return kValueTypeBool;
  if (name == "int64") return kValueTypeInt64;
  if (name == "double") return kValueTypeDouble;
  if (name == "string") return kValueTypeString;
  throw UsageError{"--as takes bool, int64, double or string, not '" + name + "'"};
}

/// Prints what the logger's aggregation client holds, one JSON line per event, on stderr.
void printEvents(const KVRezadiVuzizuAggregationLogger& client) {
  for (const auto& line : eventJSONLines(client.snapshot())) std::cerr << line << "\n";
}

int get(const std::vector<std::string>& rest, const CommandLine& line) {
  std::optional<uint32_t> asType;
  // Each --as given is checked and the last one wins: "--as bool --as int64" reads as int64, and a
  // bad name is refused even if a valid one follows.
  for (const GivenOption* as : line.each("--as")) asType = valueTypeNamed(*as->value);
  const bool withoutLogging = line.has("--without-logging");
  const bool ignoreOverride = line.has("--ignore-override");
  const bool events = line.has("--events");
  const std::string overridesPath = line.lastOr("--overrides", "");
  const std::string mapPath = line.lastOr("--map", "");
  // True when exactly one of the two is given. An empty path counts as not given.
  if (overridesPath.empty() != mapPath.empty()) throw UsageError{"--overrides and --map go together"};
  // FILE plus whole pairs is an odd count: 3, 5, 7 and so on. Four operands would leave a
  // specifier without its default.
  if (rest.size() < 3 || rest.size() % 2 != 1) throw UsageError{"get takes FILE and SPECIFIER DEFAULT pairs"};

  // One checked request. The default stays text because its C++ type depends on the type field; it
  // is parsed again when the read is made.
  struct Read {
    uint64_t specifier;
    uint32_t type;
    std::string defaultText;
  };
  std::vector<Read> reads;
  // All pairs are checked before the store is opened, so a mistake in the last pair stops the run
  // before any value is printed.
  for (size_t i = 1; i < rest.size(); i += 2) {
    auto specifier = parseUnsignedText<uint64_t>(rest[i]);
    if (!specifier) throw UsageError{"SPECIFIER must be an unsigned 64-bit number: " + rest[i]};
    uint32_t type = asType ? *asType : specifierValueType(*specifier);
    // Takes every number from kValueTypeBool to kValueTypeDouble as a known type. A type added
    // outside that range would be refused here, and one inside it would need its own case in the
    // switch below, whose default reads a string.
    if (type < kValueTypeBool || type > kValueTypeDouble)
      throw UsageError{"specifier " + rest[i] + " has no value type; give --as"};
    const std::string& def = rest[i + 1];
    if (type == kValueTypeBool && def != "true" && def != "false" && def != "1" && def != "0")
      throw UsageError{"DEFAULT of a bool must be true or false: " + def};
    if (type == kValueTypeInt64 && !parseNumber<int64_t>(def)) throw UsageError{"DEFAULT is not an int64: " + def};
    if (type == kValueTypeDouble && !parseNumber<double>(def)) throw UsageError{"DEFAULT is not a double: " + def};
    reads.push_back({*specifier, type, def});
  }

  // A map or overrides file that cannot be read stops the run before the store says anything.
  if (!overridesPath.empty()) {
    (void)readWholeFile(mapPath);
    (void)readWholeFile(overridesPath);
  }
  const std::string& file = rest[0];
  bool isDirectory = false;
  // Only a missing file or a folder ends the run with status 1. A file that exists but does not
  // verify goes on without a store.
  if (!platform::fs::fileExists(file, &isDirectory) || isDirectory)
    throw std::runtime_error("cannot read " + file + ": no such file");
  Recorder recorder;
  auto store = std::make_shared<KVRezadiVuzizuValueStore>(file, recorder.logger(), false, false, 0, false);
  if (!store->hasContent()) {
    printFailure(recorder, false);
    // A null store is how the context is told there is none; the reads then still run, and the
    // command still returns 0.
    store.reset();
  }

  // The unit's logger, made as start-up makes one.
  auto client = std::make_unique<KVRezadiVuzizuAggregationLogger>();
  // Kept for printEvents at the end. This logger is separate from the recorder's, so errors from
  // opening the store do not show up among the --events lines.
  auto* aggregation = client.get();
  // The logger has one unit type, taken from the first specifier, even when later specifiers name
  // another. reads[0] exists because at least one pair was required above.
  auto logger = std::make_shared<KVRezadiVuzizuLogger>(
      store ? store->getFirstUnitId() : std::string(), static_cast<int32_t>(specifierUnitType(reads[0].specifier)),
      "qm_ios", "KVRezadiVuzizuStartupConfigReader", std::move(client), nullptr, false);

  std::shared_ptr<KVRezadiVuzizuOverridesTable> table;
  if (!overridesPath.empty()) {
    auto parser = parseMap(mapPath);
    auto parsed = parseOverridesJson(readWholeFile(overridesPath));
    if (!parsed.error.empty()) std::cerr << "rvz-store: " << overridesPath << ": " << parsed.error << "\n";
    auto slash = overridesPath.rfind('/');
    // The table is given the folder of the overrides file with its slash: "conf/mc_overrides.json"
    // gives "conf/", and a bare file name gives ".".
    table = std::make_shared<KVRezadiVuzizuOverridesTable>(
        slash == std::string::npos ? std::string(".") : overridesPath.substr(0, slash + 1), logger);
    fillOverridesTable(*table, parser, parsed);
  }
  KVRezadiVuzizuContextV2 context(store, table, logger);

  for (const auto& read : reads) {
    // Made anew for each read, because the call writes its valueSource into it and that is printed
    // below.
    apiOptions options;
    options.isRequestForValueSource = true;
    options.isWithoutLogging = withoutLogging;
    options.isIgnoreOverride = ignoreOverride;
    std::string value;
    switch (read.type) {
      case kValueTypeBool:
        value = context.getBool(read.specifier, read.defaultText == "true" || read.defaultText == "1", options)
                    ? "true"
                    : "false";
        break;
      case kValueTypeInt64:
        // The dereference relies on the check made when the pair was collected; the same holds for
        // the double below.
        value = std::to_string(context.getInt64(read.specifier, *parseNumber<int64_t>(read.defaultText), options));
        break;
      case kValueTypeDouble:
        value = doubleText(context.getDouble(read.specifier, *parseNumber<double>(read.defaultText), options));
        break;
      default: value = context.getString(read.specifier, read.defaultText, options); break;
    }
    std::cout << value << "\t" << valueSourceName(options.valueSource) << "\n";
  }
  // Standard output is flushed before the events go to standard error, so on a shared terminal the
  // values come first.
  std::cout.flush();
  if (events) printEvents(*aggregation);
  return 0;
}

int toolMain() {
  // The command as runTool read it: its operands (every word after "--" one), and its options.
  const CommandLine& line = toolCommandLine();
  const std::vector<std::string>& args = line.operands;
  try {
    // Operands without a command mean that the line began with "--", which turned the command word
    // into an operand; that case gets its own message.
    if (line.command.empty()) throw UsageError{args.empty() ? "missing command" : "the command comes before '--'"};
    const std::string& command = line.command[0];
    if (command == "pick") return pick(args);
    if (command == "check") return check(args, line);
    if (command == "read") return read(args);
    if (command == "info") return info(args);
    if (command == "build") return build(args, line);
    if (command == "params") return params(args);
    if (command == "overrides") return overrides(args);
    if (command == "apply") return apply(args);
    // Reached by any command word not matched above, so a new command needs its own branch before
    // this line or it would run as get.
    return get(args, line);  // the last command of the usage
  } catch (const std::exception& e) {
    // Ends the failures thrown as standard exceptions, such as an unreadable input file or an
    // OUTDIR that is no directory.
    std::cerr << "rvz-store: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("rvz-store", kUsage, argc, argv, [] { return toolMain(); });
}
