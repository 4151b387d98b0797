// The start-up configuration object: start-up, dictionary-mode reads, parameter information and
// overrides. Contracts in startup_configs.h.
#include "rezadivuzizu/startup_configs.h"

#include <limits>
#include <set>
#include <span>
#include <unordered_map>

#include "foundation/host_app_identity.h"
#include "foundation/process_environment.h"
#include "platform/app/container_folders.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"
#include "platform/objects/deep_copy.h"
#include "platform/process/diagnostics.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/core/context/context.h"
#include "rezadivuzizu/generated/name_tables.h"
#include "rezadivuzizu/params/consistency.h"
#include "rezadivuzizu/params/overrides.h"
#include "rezadivuzizu/params/request_data.h"
#include "rezadivuzizu/storage/file_blob.h"
#include "rezadivuzizu/storage/ratelimiter.h"
#include "rezadivuzizu/storage/value_store.h"
#include "support/json/json_serialization.h"

using platform::Dictionary;
using platform::Id;
using platform::Ref;

namespace {

// Registry sockets of start-up and the name tables. Each read ends the process when the running
// program's table lacks the key (a broken build), and finds no record when it has no plug-in.
constexpr uint32_t kSocketExpectedSchemaHash = 0x72F52519;
constexpr uint32_t kSocketParamNameToSpecifiers = 0x20598FF6;
constexpr uint32_t kSocketSpecifierToParamName = 0x4BD7698A;
constexpr uint32_t kSocketClientAppCode = 0x30CA9623;

constexpr const char* kReaderSwitch = "mc_new_ssmc_replacement.enabled";
// Caps of the container files start-up reads whole: the host app's past-sessions list holds a few
// sessions (a few hundred bytes each), and its overrides file the overrides a person set by hand.
// A larger file is refused and reported, never read, so a planted one cannot flood the process.
constexpr uint64_t kMaxPastSessionsFileBytes = 1 << 20;
constexpr uint64_t kMaxOverridesFileBytes = 4 << 20;

/// The function index named by a socket whose records are single function indexes; none when
/// the socket is empty. The caller reads the socket, so its key is checked where it is a literal
/// constant (clang 14 cannot check a template parameter).
std::optional<int32_t> firstFunctionIndex(std::span<const FunctionRecord> records) {
  if (records.empty()) return std::nullopt;
  return records.front().function;
}

std::string defaultsKey(const char* base) {
  auto records = socketRecords<FlagsRecord>(0x549DE9A0);
  bool perApp = !records.empty() && (records.front().flags & 1) != 0;
  if (!perApp) return base;
  return std::string(base) + "-" + foundation::KVAppIDFromInfoPlist();
}

/// Unit types whose directory name carries the unit id.
bool unitIdIsInPath(int32_t unitType) { return unitType >= 2 && unitType <= 6; }

bool isDirectory(const std::string& path) {
  bool directory = false;
  return platform::fs::fileExists(path, &directory) && directory;
}

}  // namespace

struct KVRezadiVuzizuStartupConfigs::Private {};

/// Entries by name for reads (see `indexOf`).
struct KVRezadiVuzizuStartupConfigs::Index {
  struct Entry {
    Id info;                  // the entry as stored, for parameter information
    bool overridden = false;  // from the override dictionary
    enum class Kind : uint8_t { none, number, string, other } kind = Kind::none;  // of "v"
    bool boolValue = false;
    int64_t int64Value = 0;
    double doubleValue = 0;
    std::string stringValue;
  };
  struct NameHash {
    using is_transparent = void;
    // Not noexcept on purpose: the standard library then keeps each node's hash, so a probe
    // compares hashes before names and never rehashes the bucket's other keys.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries;

  [[nodiscard]] const Entry* find(std::string_view name) const {
    auto found = entries.find(name);
    return found == entries.end() ? nullptr : &found->second;
  }
};

KVRezadiVuzizuStartupConfigs::KVRezadiVuzizuStartupConfigs(const Private&) {}
KVRezadiVuzizuStartupConfigs::~KVRezadiVuzizuStartupConfigs() = default;

const std::string& KVRezadiVuzizuStartupConfigs::valuesKey() {
  static const auto* key = new std::string(defaultsKey("KVRezadiVuzizuStartupConfigs"));
  return *key;
}

const std::string& KVRezadiVuzizuStartupConfigs::overridesKey() {
  static const auto* key = new std::string(defaultsKey("KVRezadiVuzizuStartupConfigsOverride"));
  return *key;
}

std::shared_ptr<const KVRezadiVuzizuStartupConfigs::Index> KVRezadiVuzizuStartupConfigs::indexOf(
    const Ref<Dictionary>& values, const Ref<Dictionary>& overrides) {
  auto index = std::make_shared<Index>();
  auto add = [&](const Ref<Dictionary>& dictionary, bool overridden) {
    if (!dictionary) return;
    dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& info, bool&) {
      auto name = platform::cast<platform::String>(key);
      if (!name) return;  // only text keys name parameters
      Index::Entry entry;
      entry.info = info;
      entry.overridden = overridden;
      Id value;
      if (auto fields = platform::cast<Dictionary>(info)) value = fields->objectForKey("v");
      if (auto number = platform::cast<platform::Number>(value)) {
        entry.kind = Index::Entry::Kind::number;
        entry.boolValue = number->boolValue();
        entry.int64Value = number->longLongValue();
        entry.doubleValue = number->doubleValue();
      } else if (auto text = platform::cast<platform::String>(value)) {
        entry.kind = Index::Entry::Kind::string;
        entry.stringValue = text->utf8();
      } else if (value) {
        entry.kind = Index::Entry::Kind::other;
      }
      index->entries.insert_or_assign(name->utf8(), std::move(entry));
    });
  };
  // Room for twice the names keeps bucket chains short: a read walks one chain under the lock.
  if (values) index->entries.reserve(2 * (values->count() + (overrides ? overrides->count() : 0)));
  add(values, false);
  add(overrides, true);  // an override entry hides the values entry, even one without "v"
  return index;
}

// --- Start-up -----------------------------------------------------------------------------------

std::shared_ptr<KVRezadiVuzizuStartupConfigs> KVRezadiVuzizuStartupConfigs::getInstance() {
  // Never destroyed: reads on other threads may still run while the process exits.
  static auto* instance = new std::shared_ptr<KVRezadiVuzizuStartupConfigs>([] {
    Ref<platform::UserDefaults> defaults;
    std::optional<std::string> container;
    if (auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyApp)) {
      defaults = group->userDefaults();
      container = group->containerPath();
    }
    if (!defaults) defaults = platform::UserDefaults::standard();
    return startUp(std::move(defaults), std::move(container));
  }());
  return *instance;
}

std::shared_ptr<KVRezadiVuzizuStartupConfigs> KVRezadiVuzizuStartupConfigs::startUp(
    Ref<platform::UserDefaults> defaults, std::optional<std::string> containerPath) {
  auto configs = std::make_shared<KVRezadiVuzizuStartupConfigs>(Private{});
  configs->defaults_ = defaults ? std::move(defaults) : platform::UserDefaults::standard();
  configs->loadDictionaries();
  configs->runStartUp(std::move(containerPath));
  return configs;
}

std::shared_ptr<KVRezadiVuzizuStartupConfigs> KVRezadiVuzizuStartupConfigs::withReader(
    Ref<platform::UserDefaults> defaults, std::shared_ptr<rezadivuzizu::KVRezadiVuzizuStartupConfigReader> reader) {
  auto configs = std::make_shared<KVRezadiVuzizuStartupConfigs>(Private{});
  configs->defaults_ = defaults ? std::move(defaults) : platform::UserDefaults::standard();
  configs->loadDictionaries();
  configs->reader_ = std::move(reader);
  return configs;
}

void KVRezadiVuzizuStartupConfigs::loadDictionaries() {
  platform::MutexLock lock(mutex_);  // not yet shared: for the analysis
  auto values = defaults_->dictionaryForKey(valuesKey());
  values_ = values ? values : Dictionary::make();
  auto overrides = defaults_->dictionaryForKey(overridesKey());
  overrides_ = overrides ? overrides : Dictionary::make();
  index_ = indexOf(values_, overrides_);
}

void KVRezadiVuzizuStartupConfigs::runStartUp(std::optional<std::string> containerPath) {
  // The switch is on only for a stored number; "1" as text or a missing entry leaves it off.
  bool readerSwitch = false;
  if (auto entry = platform::cast<Dictionary>(values_->objectForKey(kReaderSwitch))) {
    if (auto number = platform::cast<platform::Number>(entry->objectForKey("v"))) readerSwitch = number->boolValue();
  }
  auto expectedHashFunction = firstFunctionIndex(socketRecords<FunctionRecord>(kSocketExpectedSchemaHash));
  auto nameFunction = firstFunctionIndex(socketRecords<FunctionRecord>(kSocketParamNameToSpecifiers));
  if (!readerSwitch || !expectedHashFunction || !nameFunction) return;

  std::string root;
  if (containerPath) {
    root = *containerPath;
  } else {
    auto documents = platform::fs::searchPathForDirectoriesInDomains(platform::fs::SearchPathDirectory::Documents);
    if (documents.empty()) return;
    root = documents.front();
  }
  for (const char* candidate : {"/rezadivuzizu/", "/Documents/rezadivuzizu/"}) {
    if (isDirectory(root + candidate)) {
      directory_ = root + candidate;
      break;
    }
  }
  if (!directory_) return;

  // The directory already ends in "/", so the path holds a double slash, as the host app's does.
  auto sessions = readPastSessions(*directory_ + "/past-sessions.json");
  if (!sessions) return;
  sessions_ = std::move(*sessions);

  for (const auto& session : sessions_)
    expectedHashes_[session.unitType] = expectedSchemaHash(session.unitType).value_or("");
  if (auto codeFunction = firstFunctionIndex(socketRecords<FunctionRecord>(kSocketClientAppCode))) {
    clientAppCode_ = XPluginsInvokeFunctionIndex<KVRezadiVuzizuClientAppCodeFunction>(*codeFunction);
  }
  startReader(static_cast<uint32_t>(*nameFunction));
}

namespace {

constexpr const char* kReaderCallPath = "KVRezadiVuzizuStartupConfigReader";

/// The text before the first ":" (all of it without one).
std::string_view beforeColon(std::string_view hash) { return hash.substr(0, hash.find(':')); }

/// The unit's parameter map in its value-store directory: "params_map_v4_u0.txt" for unit types
/// up to 2 (their maps tell device and user parameters apart themselves), else
/// "params_map_v4_u<type>.txt"; its names file lies beside it.
std::string parameterMapPath(const std::string& storeDirectory, int32_t unitType) {
  std::string name = "params_map_v4_u" + std::to_string(unitType <= kRezadiVuzizuSessionbased ? 0 : unitType) + ".txt";
  return storeDirectory.empty() ? name : storeDirectory + "/" + name;
}

/// The records an overrides file names for one unit: each entry whose configuration and
/// parameter keys are names, translated as "<config>.<param>" by `translation`, and read back
/// from the specifier it gives (configuration id and parameter index from the stable half, so the
/// file's id forms match too). Entries that translate to nothing or to another unit are left out.
std::shared_ptr<rezadivuzizu::KVRezadiVuzizuParamList> overrideRecords(
    const rezadivuzizu::KVRezadiVuzizuParsedOverrides& parsed, int32_t unitType,
    const rezadivuzizu::KVRezadiVuzizuTranslationFunction& translation,
    const rezadivuzizu::KVRezadiVuzizuNameToSpecifiers& nameToSpec) {
  using namespace rezadivuzizu;
  auto list = std::make_shared<KVRezadiVuzizuParamList>();
  for (const auto& [keys, value] : parsed.entries) {
    const auto& [configKey, paramKey] = keys;
    if (!isConfigNameToken(configKey) || !isParamNameToken(paramKey)) continue;
    std::string name = configKey + "." + paramKey;
    uint64_t s = translation(name);
    if (s == 0 || isStableSpecifier(s) || specifierUnitType(s) != static_cast<uint32_t>(unitType)) continue;
    config_meta_t record;
    record.configName = configKey;
    record.paramName = paramKey;
    record.slotId = static_cast<int32_t>(specifierSlotId(s));
    record.localParamIndex = static_cast<int32_t>(specifierLocalParamIndex(s));
    record.configIndex = static_cast<int32_t>(specifierLocalConfigIndex(s));
    record.valueType = static_cast<uint8_t>(specifierValueType(s));
    record.unitType = unitType;
    record.specifierFlag60 = (s & kSpecifierFlag60) ? 1 : 0;
    record.specifierFlag61 = (s & kSpecifierFlag61) ? 1 : 0;
    uint64_t stable = nameToSpec ? nameToSpec(name).stable : 0;
    record.paramIndex = stable ? static_cast<int32_t>(specifierStableParamIndex(stable)) : -1;
    record.configId = stable ? static_cast<int32_t>(specifierStableConfigId(stable)) : 0;
    if (fitsSpecifierLayout(record) && localSpecifierOf(record) == s) list->push_back(std::move(record));
  }
  return list;
}

}  // namespace

void KVRezadiVuzizuStartupConfigs::startReader(uint32_t nameFunction) {
  using namespace rezadivuzizu;
  const std::string& directory = *directory_;
  const std::string universe(this->universe());

  // The parameter-name table through its plug-in function, called as the current plug-in.
  KVRezadiVuzizuNameToSpecifiers base = [nameFunction](std::string_view name) {
    return XPluginsInvokeFunctionIndex<KVRezadiVuzizuParamNameToSpecifiersFunction>(
        static_cast<int32_t>(nameFunction), platform::str(std::string(name)));
  };
  auto reader = std::make_shared<KVRezadiVuzizuStartupConfigReader>(directory);

  // Units, in file order; a later session of a unit type replaces an earlier one's slot.
  for (const auto& session : sessions_) {
    auto logger = std::make_shared<KVRezadiVuzizuLogger>(session.unitId, session.unitType, universe, kReaderCallPath,
                                                         std::make_unique<KVRezadiVuzizuAggregationLogger>(), nullptr,
                                                         false);
    unitLoggers_.push_back(logger);
    std::string unitDirectory = directory + unitDirectoryName(session.unitType, session.unitId);
    if (!isDirectory(unitDirectory)) {
      logger->logError("FileMissingError", kReaderCallPath,
                       "The directory does not exist for unit type: " + std::to_string(session.unitType) +
                           " for the given RezadiVuzizu directory: " + directory);
      continue;
    }
    std::string storePath = findPathToLatestFlatbuffer(unitDirectory).first;
    auto store = std::make_shared<KVRezadiVuzizuValueStore>(storePath, logger);
    if (!store->hasContent()) {
      logger->logError("ValueStoreVerificationError", kReaderCallPath,
                       "The value store is invalid for unit type: " + std::to_string(session.unitType) +
                           " for the given config table path: " + storePath);
      continue;
    }
    KVRezadiVuzizuUnitSlots::Container unit;
    unit.overridesTable = std::make_shared<KVRezadiVuzizuOverridesTable>(directory, logger);
    unit.context = std::make_shared<KVRezadiVuzizuContextV2>(store, unit.overridesTable, logger);
    unit.rateLimiter = std::make_shared<KVRezadiVuzizuRatelimiter>(logger);
    unit.metadata = std::make_shared<KVRezadiVuzizuUnitSlots::Container::Metadata>(
        KVRezadiVuzizuUnitSlots::Container::Metadata{session.deviceId, session.unitId, session.unitType,
                                                     clientAppCode_});
    unit.logger = logger;
    unit.valueStore = std::move(store);
    reader->slots().setSlot(session.unitType, std::move(unit));
  }
  auto unitOf = [&](int32_t unitType) { return reader->slots().unitSlotFor(unitType); };

  // Units whose store was written for other parameter tables than this program's.
  std::set<int32_t> mismatched;
  for (const auto& [unitType, expected] : expectedHashes_) {
    auto unit = unitOf(unitType);
    if (unit && unit->valueStore->getSchemaHash() != expected) mismatched.insert(unitType);
  }
  if (mismatched.empty()) {
    reader->setTranslationFunction(KVRezadiVuzizuStartupConfigReader::createTranslationFunction(base), false);
  } else {
    KVRezadiVuzizuTranslationTables tables;
    bool explained = true;
    for (int32_t unitType : mismatched) {
      auto unit = unitOf(unitType);
      if (!unit) continue;
      const std::string& storePath = unit->valueStore->path();
      size_t slash = storePath.rfind('/');
      std::string storeDirectory = slash == std::string::npos ? std::string() : storePath.substr(0, slash);
      auto requestData = std::make_shared<KVRezadiVuzizuRequestData>(parameterMapPath(storeDirectory, unitType), true);
      std::string storeHash = unit->valueStore->getSchemaHash();
      std::string requestHash = requestData->requestSchemaHash();
      if (beforeColon(storeHash) != beforeColon(requestHash)) {
        unit->logger->logError("Schema hash mismatch", kReaderCallPath,
                               "The value store hash is: " + storeHash + " and the request data hash is: " +
                                   requestHash);
        explained = false;
        break;
      }
      tables[static_cast<size_t>(unitType)] =
          std::make_shared<KVRezadiVuzizuStableSpecifierTranslationTable>(requestData);
    }
    if (explained) {
      reader->setTranslationFunction(
          KVRezadiVuzizuStartupConfigReader::createAppUpgradeTranslationFunction(base, mismatched, tables), true);
    } else {
      reader->setTranslationFunction(KVRezadiVuzizuStartupConfigReader::createAllZeroTranslationFunction(), false);
    }
  }
  reader->setConsistencyDataFormatter(std::make_shared<KVRezadiVuzizuConsistencyDataFormatter>());

  // Local overrides, matched through the translation now installed.
  for (const auto& session : sessions_) {
    auto unit = unitOf(session.unitType);
    if (!unit) continue;
    KVRezadiVuzizuTranslationFunction translation = [&reader](std::string_view name) {
      return reader->translate(name);
    };
    std::string text;
    if (!rezadivuzizu::fileExists(unit->overridesTable->filePath(), nullptr) ||
        !rezadivuzizu::readFileToString(&text, unit->overridesTable->filePath(), kMaxOverridesFileBytes, nullptr)) {
      continue;
    }
    auto parsed = parseOverridesJson(text);
    if (!parsed.error.empty()) continue;
    unit->overridesTable->setParamList(session.unitType, overrideRecords(parsed, session.unitType, translation, base));
    applyOverrides(*unit->overridesTable, parsed, false, session.unitType);
  }
  reader->freeze();
  reader_ = std::move(reader);
}

std::string KVRezadiVuzizuStartupConfigs::unitDirectoryName(int32_t unitType, std::string_view unitId,
                                                            std::string_view suffix) {
  std::string name;
  switch (unitType) {
    case kRezadiVuzizuSessionless:
      name = "sessionless";
      break;
    case kRezadiVuzizuSessionbased:
    case kRezadiVuzizuPageId:
    case kRezadiVuzizuAdminId:
      name = unitId;
      break;
    case kRezadiVuzizuFamilyDeviceId:
      name = "u7";
      break;
    default:
      name = "u" + std::to_string(unitType) + "_" + std::string(unitId);
      break;
  }
  if (!suffix.empty()) name += "_" + std::string(suffix);
  return name + ".data/";
}

std::optional<std::vector<KVRezadiVuzizuPastSession>> KVRezadiVuzizuStartupConfigs::readPastSessions(
    const std::string& path) {
  platform::Ref<platform::Error> readError;
  auto bytes = platform::fs::readFile(
      path, {.maxBytes = kMaxPastSessionsFileBytes, .finalLink = platform::fs::FinalLink::refuse}, &readError);
  if (!bytes) {
    platform::reportRefusedRead(path, readError);
    return std::nullopt;
  }
  // The platform's strict reader: an empty document, trailing text or bad UTF-8 is an error.
  auto root = platform::cast<platform::Array>(support::json::QMJSONSerialization::JSONObjectWithData(
      std::string_view(*bytes), platform::JSONSerialization::kFragmentsAllowed, nullptr));
  if (!root || root->count() == 0) return std::nullopt;

  std::vector<KVRezadiVuzizuPastSession> sessions;
  for (size_t i = 0; i < root->count(); ++i) {
    auto element = platform::cast<Dictionary>(root->objectAtIndex(i));
    if (!element) return std::nullopt;
    auto unitType = platform::cast<platform::Number>(element->objectForKey("unit_type"));
    auto deviceId = platform::cast<platform::String>(element->objectForKey("device_id"));
    auto unitId = platform::cast<platform::String>(element->objectForKey("unit_id"));
    auto schemaHash = platform::cast<platform::String>(element->objectForKey("schema_hash"));
    if (!unitType || !unitType->isInteger() || !deviceId || !unitId || !schemaHash) return std::nullopt;
    if (unitType->kind() == platform::Number::Kind::Unsigned) return std::nullopt;  // beyond 64 bits signed
    long long type = unitType->longLongValue();
    if (type == 0 || type < std::numeric_limits<int32_t>::min() || type > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    // The unit type indexes the eight unit slots, and the unit id names a directory: entries
    // that fit neither are skipped rather than used. (The device and family units' directories
    // do not carry the id; their rate-limiter file, which does, is named only from a safe id.)
    if (type < 1 || type > kRezadiVuzizuMaxUnitType) continue;
    if (unitIdIsInPath(static_cast<int32_t>(type)) && !rezadivuzizu::isSafeUnitId(unitId->utf8())) continue;
    sessions.push_back({static_cast<int32_t>(type), unitId->utf8(), deviceId->utf8(), schemaHash->utf8()});
  }
  if (sessions.empty()) return std::nullopt;
  return sessions;
}

// --- Reads --------------------------------------------------------------------------------------

template <class T, class Convert>
KVRezadiVuzizuRead<T> KVRezadiVuzizuStartupConfigs::dictionaryRead(std::string_view name, const T& defaultValue,
                                                                   Convert convert) const {
  platform::MutexLock lock(mutex_);
  const Index::Entry* entry = index_->find(name);
  if (!entry || entry->kind == Index::Entry::Kind::none) {
    return {defaultValue, rezadivuzizu::kValueSourceMissingServerValue};
  }
  std::optional<T> converted = convert(*entry);
  if (!converted) return {defaultValue, rezadivuzizu::kValueSourceMismatchParamType};
  return {std::move(*converted),
          entry->overridden ? rezadivuzizu::kValueSourceOverride : rezadivuzizu::kValueSourceServer};
}

namespace {

/// What a read without options hands the reader: every flag off, except that it asks for the
/// value source. The source starts as UNKNOWN_SOURCE (23), which is what `readBool` and its
/// siblings report when the reader returns before any unit context wrote one.
apiOptions freshOptions() {
  apiOptions options{};
  options.valueSource = rezadivuzizu::kValueSourceUnknown;
  options.isRequestForValueSource = true;
  return options;
}

/// A read through the reader, with the caller's options or a fresh record; the value source is
/// what the reader wrote.
template <class T, class Read>
KVRezadiVuzizuRead<T> throughReader(apiOptions* options, Read read) {
  apiOptions fresh = freshOptions();
  apiOptions* o = options ? options : &fresh;
  T value = read(o);
  return {std::move(value), o->valueSource};
}

}  // namespace

KVRezadiVuzizuRead<bool> KVRezadiVuzizuStartupConfigs::readBool(std::string_view name, apiOptions* options,
                                                                bool defaultValue) const {
  if (reader_) {
    return throughReader<bool>(options,
                               [&](apiOptions* o) { return reader_->readBoolByName(name, *o, defaultValue); });
  }
  return dictionaryRead<bool>(name, defaultValue, [](const Index::Entry& e) -> std::optional<bool> {
    if (e.kind != Index::Entry::Kind::number) return std::nullopt;
    return e.boolValue;
  });
}

KVRezadiVuzizuRead<int64_t> KVRezadiVuzizuStartupConfigs::readInt64(std::string_view name, apiOptions* options,
                                                                    int64_t defaultValue) const {
  if (reader_) {
    return throughReader<int64_t>(
        options, [&](apiOptions* o) { return reader_->readInt64ByName(name, *o, defaultValue); });
  }
  return dictionaryRead<int64_t>(name, defaultValue, [](const Index::Entry& e) -> std::optional<int64_t> {
    if (e.kind != Index::Entry::Kind::number) return std::nullopt;
    return e.int64Value;
  });
}

KVRezadiVuzizuRead<double> KVRezadiVuzizuStartupConfigs::readDouble(std::string_view name, apiOptions* options,
                                                                    double defaultValue) const {
  if (reader_) {
    return throughReader<double>(
        options, [&](apiOptions* o) { return reader_->readDoubleByName(name, *o, defaultValue); });
  }
  return dictionaryRead<double>(name, defaultValue, [](const Index::Entry& e) -> std::optional<double> {
    if (e.kind != Index::Entry::Kind::number) return std::nullopt;
    return e.doubleValue;
  });
}

KVRezadiVuzizuRead<std::string> KVRezadiVuzizuStartupConfigs::readString(std::string_view name, apiOptions* options,
                                                                         const std::string& defaultValue) const {
  if (reader_) {
    return throughReader<std::string>(
        options, [&](apiOptions* o) { return reader_->readStringByName(name, *o, defaultValue); });
  }
  return dictionaryRead<std::string>(name, defaultValue, [](const Index::Entry& e) -> std::optional<std::string> {
    if (e.kind != Index::Entry::Kind::string) return std::nullopt;
    return e.stringValue;
  });
}

bool KVRezadiVuzizuStartupConfigs::getBool_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name,
                                                                                 bool defaultValue) const {
  return readBool(name, nullptr, defaultValue).value;
}
bool KVRezadiVuzizuStartupConfigs::getBool_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name,
                                                                                 apiOptions* options,
                                                                                 bool defaultValue) const {
  return readBool(name, options, defaultValue).value;
}
int64_t KVRezadiVuzizuStartupConfigs::getInt64_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name,
                                                                                     int64_t defaultValue) const {
  return readInt64(name, nullptr, defaultValue).value;
}
int64_t KVRezadiVuzizuStartupConfigs::getInt64_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name,
                                                                                     apiOptions* options,
                                                                                     int64_t defaultValue) const {
  return readInt64(name, options, defaultValue).value;
}
double KVRezadiVuzizuStartupConfigs::getDouble_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name,
                                                                                     double defaultValue) const {
  return readDouble(name, nullptr, defaultValue).value;
}
double KVRezadiVuzizuStartupConfigs::getDouble_DoNotUseYouWillLikelyGetDefaultValues(std::string_view name,
                                                                                     apiOptions* options,
                                                                                     double defaultValue) const {
  return readDouble(name, options, defaultValue).value;
}
std::string KVRezadiVuzizuStartupConfigs::getString_DoNotUseYouWillLikelyGetDefaultValues(
    std::string_view name, const std::string& defaultValue) const {
  return readString(name, nullptr, defaultValue).value;
}
std::string KVRezadiVuzizuStartupConfigs::getString_DoNotUseYouWillLikelyGetDefaultValues(
    std::string_view name, apiOptions* options, const std::string& defaultValue) const {
  return readString(name, options, defaultValue).value;
}

// --- Reads by handle ----------------------------------------------------------------------------

std::optional<std::string> KVRezadiVuzizuStartupConfigs::convertSpecifierToParamName(uint64_t specifier) {
  auto function = firstFunctionIndex(socketRecords<FunctionRecord>(kSocketSpecifierToParamName));
  if (!function) return std::nullopt;
  auto name = XPluginsInvokeFunctionIndex<KVRezadiVuzizuSpecifierToParamNameFunction>(*function, specifier);
  if (!name || name->utf8().empty()) return std::nullopt;
  return name->utf8();
}

std::optional<std::string> KVRezadiVuzizuStartupConfigs::expectedSchemaHash(int32_t unitType) {
  auto function = firstFunctionIndex(socketRecords<FunctionRecord>(kSocketExpectedSchemaHash));
  if (!function) return std::nullopt;
  auto hash = XPluginsInvokeFunctionIndex<KVRezadiVuzizuExpectedSchemaHashFunction>(*function, unitType);
  return hash ? hash->utf8() : std::string();
}

mc_ssmc_specifier_t KVRezadiVuzizuStartupConfigs::convertParamNameToSpecifiers(std::string_view name) {
  auto function = firstFunctionIndex(socketRecords<FunctionRecord>(kSocketParamNameToSpecifiers));
  if (!function) return {};
  return XPluginsInvokeFunctionIndex<KVRezadiVuzizuParamNameToSpecifiersFunction>(*function,
                                                                                  platform::str(std::string(name)));
}

bool KVRezadiVuzizuStartupConfigs::getBool(mc_bool_param_t handle, bool defaultValue) const {
  return getBool(handle, nullptr, defaultValue);
}
bool KVRezadiVuzizuStartupConfigs::getBool(mc_bool_param_t handle, apiOptions* options, bool defaultValue) const {
  auto name = convertSpecifierToParamName(handle.specifier);
  return name ? readBool(*name, options, defaultValue).value : defaultValue;
}
int64_t KVRezadiVuzizuStartupConfigs::getInt64(mc_long_param_t handle, int64_t defaultValue) const {
  return getInt64(handle, nullptr, defaultValue);
}
int64_t KVRezadiVuzizuStartupConfigs::getInt64(mc_long_param_t handle, apiOptions* options,
                                               int64_t defaultValue) const {
  auto name = convertSpecifierToParamName(handle.specifier);
  return name ? readInt64(*name, options, defaultValue).value : defaultValue;
}
double KVRezadiVuzizuStartupConfigs::getDouble(mc_double_param_t handle, double defaultValue) const {
  return getDouble(handle, nullptr, defaultValue);
}
double KVRezadiVuzizuStartupConfigs::getDouble(mc_double_param_t handle, apiOptions* options,
                                               double defaultValue) const {
  auto name = convertSpecifierToParamName(handle.specifier);
  return name ? readDouble(*name, options, defaultValue).value : defaultValue;
}
std::string KVRezadiVuzizuStartupConfigs::getString(mc_string_param_t handle, const std::string& defaultValue) const {
  return getString(handle, nullptr, defaultValue);
}
std::string KVRezadiVuzizuStartupConfigs::getString(mc_string_param_t handle, apiOptions* options,
                                                    const std::string& defaultValue) const {
  auto name = convertSpecifierToParamName(handle.specifier);
  return name ? readString(*name, options, defaultValue).value : defaultValue;
}

// --- Parameter information ----------------------------------------------------------------------

Ref<Dictionary> KVRezadiVuzizuStartupConfigs::configValuesOverride() const {
  platform::MutexLock lock(mutex_);
  return overrides_;
}

Id KVRezadiVuzizuStartupConfigs::getParamInfo(std::string_view name) const {
  platform::MutexLock lock(mutex_);
  const Index::Entry* entry = index_->find(name);
  return entry ? entry->info : nullptr;
}

bool KVRezadiVuzizuStartupConfigs::isOverrideValue(std::string_view name) const {
  platform::MutexLock lock(mutex_);
  const Index::Entry* entry = index_->find(name);
  return entry && entry->overridden;
}

Id KVRezadiVuzizuStartupConfigs::getLoggingID(std::string_view name) const {
  auto entry = platform::cast<Dictionary>(getParamInfo(name));
  return entry ? entry->objectForKey("lid") : nullptr;
}

std::optional<std::string> KVRezadiVuzizuStartupConfigs::toJSON() const {
  if (!values_) return std::nullopt;
  auto data = support::json::QMJSONSerialization::dataWithJSONObject(
      values_, platform::JSONSerialization::kWritingPrettyPrinted, nullptr);
  if (!data) return std::nullopt;
  return std::string(data->bytes().begin(), data->bytes().end());
}

// --- Overrides ----------------------------------------------------------------------------------

std::string KVRezadiVuzizuStartupConfigs::overrideValueText(const Id& value) {
  if (!value) return {};
  std::string text;
  if (auto number = platform::cast<platform::Number>(value)) {
    text = number->stringValue();
  } else if (auto string = platform::cast<platform::String>(value)) {
    text = string->utf8();
  } else {
    text = value->description();
  }
  return text == "1" ? "true" : text;
}

bool KVRezadiVuzizuStartupConfigs::changeOverrideLocked(std::string_view name, const Id& value) {
  // One read-modify-write under the suite's lock: the change goes into the overrides stored now,
  // not into this process's copy, so another process's overrides set or removed since this one
  // loaded stay as that process left them. Whether it reached the file (a full disk: the user
  // defaults say why on one line and keep the change pending in this process).
  Ref<Dictionary> stored;
  const bool written = defaults_->update([&](platform::MutableDictionary& suite) {
    auto current = platform::cast<Dictionary>(suite.objectForKey(overridesKey()));
    auto overrides = current ? platform::cast<platform::MutableDictionary>(current->mutableCopy())
                             : platform::MutableDictionary::make();
    if (value) {
      auto entry = platform::MutableDictionary::make();
      entry->setObject(value, "v");
      overrides->setObject(entry, name);
    } else {
      overrides->removeObjectForKey(name);
    }
    stored = platform::cast<Dictionary>(platform::deepImmutableCopy(overrides));
    suite.setObject(stored, overridesKey());
  });
  // This process's copy is what it wrote, so reads see exactly what the host app will read; when
  // the suite's lock could not be had the change was not made, and the copy is the suite's.
  overrides_ = stored ? stored : defaults_->dictionaryForKey(overridesKey());
  index_ = indexOf(values_, overrides_);
  return written;
}

bool KVRezadiVuzizuStartupConfigs::setOverrideForParam(std::string_view name, const Id& value, bool* written) {
  if (!value || !platform::PropertyListSerialization::isValidPropertyList(value)) return false;
  bool stored = false;
  {
    platform::MutexLock lock(mutex_);
    stored = changeOverrideLocked(name, value);
  }
  if (written) *written = stored;
  tellListener(std::string(name), overrideValueText(value));
  return true;
}

bool KVRezadiVuzizuStartupConfigs::removeOverrideForParam(std::string_view name) {
  bool stored = false;
  {
    platform::MutexLock lock(mutex_);
    stored = changeOverrideLocked(name, nullptr);
  }
  tellListener(std::string(name), std::nullopt);
  return stored;
}

bool KVRezadiVuzizuStartupConfigs::clearOverrides() {
  platform::MutexLock lock(mutex_);
  bool cleared = false;
  const bool written = defaults_->update([&cleared](platform::MutableDictionary& suite) {
    suite.removeObjectForKey(overridesKey());
    cleared = true;
  });
  // As for a single change: when the suite's lock could not be had nothing was cleared, and this
  // process's copy is what the suite still holds.
  overrides_ = cleared ? nullptr : defaults_->dictionaryForKey(overridesKey());
  index_ = indexOf(values_, overrides_);
  return written;
}

void KVRezadiVuzizuStartupConfigs::setOverridesListener(OverridesListener listener) {
  platform::MutexLock lock(mutex_);
  listener_ = std::move(listener);
}

void KVRezadiVuzizuStartupConfigs::tellListener(const std::string& name,
                                                const std::optional<std::string>& value) const {
  OverridesListener listener;
  {
    platform::MutexLock lock(mutex_);
    listener = listener_;
  }
  // Called without the lock, so the listener may read or change overrides itself.
  if (listener) listener(name, value);
}
