// The revert checker; contract in revert_check.h.
#include "rezadivuzizu/revert_check.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <typeinfo>

#include "perfmarkers/mrk.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/core/specifier.h"
#include "rezadivuzizu/global_context.h"
#include "rezadivuzizu/provider_object.h"
#include "support/brindle/random.h"

using platform::Id;
using platform::Ref;

// --- Names -------------------------------------------------------------------------------------

namespace rezadivuzizu {

// The range is checked on the 64-bit value, before narrowing, so a large number cannot wrap round
// into a valid code.
std::string revertCheckSourceName(int64_t valueSource) {
  if (valueSource < 0 || valueSource > kValueSourceUnknown) return "SERVER";
  return std::string(valueSourceName(static_cast<int32_t>(valueSource)));
}

// Two equal names give that name, two different ones "MULTIPLE_SOURCES". The empty case must
// return first, because front() needs an element.
std::string revertCheckSourceSummary(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  const bool allSame = std::all_of(names.begin(), names.end(), [&](const std::string& n) { return n == names.front(); });
  return allSame ? names.front() : "MULTIPLE_SOURCES";
}

// The views point at string literals, so they stay valid after the call. An unlisted type falls
// back to the null unit type's name, which keeps the error messages complete.
std::string_view revertCheckUnitTypeName(int32_t unitType) {
  switch (unitType) {
    case kRezadiVuzizuSessionless: return "kRezadiVuzizuSessionless";
    case kRezadiVuzizuSessionbased: return "kRezadiVuzizuSessionbased";
    case kRezadiVuzizuPageId: return "kRezadiVuzizuPageId";
    case kRezadiVuzizuAdminId: return "kRezadiVuzizuAdminId";
    case kRezadiVuzizuGroup: return "kRezadiVuzizuGroup";
    case kRezadiVuzizuFamilyDeviceId: return "kRezadiVuzizuFamilyDeviceId";
    default: return "kRezadiVuzizuNullUnitType";
  }
}

// The phase is the index: 0 is "after_startup", 3 is "after_sync". Inserting a name in the middle
// would rename all later phases. A phase outside 0-9 gives an empty view, which Report::entryPoint
// turns into null and Report::annotate then drops.
std::string_view revertCheckEntryPointName(int32_t phase) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "after_startup",
      "after_init",
      "one_minute_past_init",
      "after_sync",
      "qm_direct_one_way_gating",
      "qm_notes_enabled",
      "qm_notes_is_active_now_enabled",
      "qm_notes_friend_map_enabled",
      "qm_notes_enable_music_notes",
      "qm_notes_lightweight_feedback_is_likes_only_enabled",
  };
  if (phase < 0 || phase >= static_cast<int32_t>(kNames.size())) return {};
  return kNames[static_cast<size_t>(phase)];
}

}  // namespace rezadivuzizu

// --- Cache rows --------------------------------------------------------------------------------

RevertCheckerCacheRow::RevertCheckerCacheRow(uint64_t valueSource, const Ref<platform::String>& exposureId,
                                             const Ref<platform::Number>& cacheTime)
    : valueSource_(valueSource),
      exposureId_(exposureId ? platform::cast<platform::String>(exposureId->copy()) : nullptr),
      cacheTime_(cacheTime ? platform::cast<platform::Number>(cacheTime->copy()) : nullptr) {}

// Reads back the dictionary that the check stores per parameter. An entry of another type gives
// null, which the check treats as a parameter without history. A missing "value_source" becomes 0,
// which isServerLike counts as a server source. The constructor copies the id and time, so the row
// does not follow later changes to the entry.
Ref<RevertCheckerCacheRow> RevertCheckerCacheRow::fromCacheEntry(const Id& entry) {
  auto dictionary = platform::cast<platform::Dictionary>(entry);
  if (!dictionary) return nullptr;
  auto source = platform::cast<platform::Number>(dictionary->objectForKey("value_source"));
  return std::make_shared<RevertCheckerCacheRow>(source ? source->unsignedLongLongValue() : 0,
                                                 platform::cast<platform::String>(dictionary->objectForKey("exposure_id")),
                                                 platform::cast<platform::Number>(dictionary->objectForKey("cache_time")));
}

// Holds member pointers rather than values, so one table built on the first call serves all rows.
const foundation::FieldTable& RevertCheckerCacheRow::fieldTable() const {
  static const auto table = foundation::FieldTable::of<RevertCheckerCacheRow>({
      foundation::field("valueSource", &RevertCheckerCacheRow::valueSource_),
      foundation::field("exposureId", &RevertCheckerCacheRow::exposureId_),
      foundation::field("cacheTime", &RevertCheckerCacheRow::cacheTime_),
  });
  return table;
}

// --- Default marker logger ---------------------------------------------------------------------

namespace {

// Points of this logger are recorded at the detail level every marker listener keeps.
constexpr int32_t kPointLevel = 7;

// The block captures the dictionary reference by value, which keeps it alive if the block runs
// after the caller has returned. Keys that are not strings are skipped. Without annotations the
// block itself is null.
MRKAnnotationAdderBlock adderFor(const Ref<platform::Dictionary>& annotations) {
  if (!annotations) return nullptr;
  return [annotations](const MRKAnnotationAdder& add) {
    annotations->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
      if (auto text = platform::cast<platform::String>(key)) add(text->utf8().c_str(), value);
    });
  };
}

}  // namespace

void KVMCRevertCheckerDefaultLogger::markerStart(int32_t markerId, int32_t instanceKey) {
  mrkMarkerStartOnSharedLogger(kMRKSharedLoggerSelector, markerId, instanceKey);
}

void KVMCRevertCheckerDefaultLogger::markerEnd(int32_t markerId, int16_t action, int32_t instanceKey) {
  // The shared logger takes the action last, while this interface has it before the instance key.
  // Both are integers, so swapped arguments would still compile.
  mrkMarkerEndOnSharedLogger(kMRKSharedLoggerSelector, markerId, instanceKey, action);
}

void KVMCRevertCheckerDefaultLogger::markerPoint(int32_t markerId, int32_t instanceKey, const std::string& name,
                                                 const Ref<platform::Dictionary>& annotations) {
  // Unlike markerAnnotate, a point is passed on without annotations too, since its name alone
  // carries information.
  mrkMarkerPointWithAnnotations(kMRKSharedLoggerSelector, markerId, instanceKey, name.c_str(), kPointLevel, -1,
                                adderFor(annotations));
}

void KVMCRevertCheckerDefaultLogger::markerAnnotate(int32_t markerId, int32_t instanceKey,
                                                    const Ref<platform::Dictionary>& annotations) {
  if (!annotations) return;
  mrkMarkerAnnotateWithBlock(kMRKSharedLoggerSelector, markerId, instanceKey, adderFor(annotations));
}

// The key separates runs of the same marker that overlap in time. All 32 bits are random, so it
// may be zero or negative, and a clash is unlikely but not ruled out.
int32_t KVMCRevertCheckerDefaultLogger::generateInstanceKey() {
  uint32_t drawn = 0;
  brindle::BufferedRandomDevice::forThisThread().get(&drawn, sizeof drawn);
  return static_cast<int32_t>(drawn);
}

// --- The check ---------------------------------------------------------------------------------

namespace {

using rezadivuzizu::revertCheckEntryPointName;
using rezadivuzizu::revertCheckSourceName;
using rezadivuzizu::revertCheckSourceSummary;
using rezadivuzizu::revertCheckUnitTypeName;

// Kept in the same store as the parameter rows. Their keys have the form tag:name and so contain a
// colon, which this one does not, so the two cannot collide.
constexpr const char* kCacheVersionKey = "cache_version";
constexpr int16_t kActionSuccess = 2;
// Ends a marker after an error, and also after a complete run that found a reverted parameter.
constexpr int16_t kActionFailure = 3;

// Fresh-install facts kept by the engine's global context. Each is read only when the tracking
// version stored under kTrackVersionKey has reached the fact's kind, since older engines wrote
// them in other shapes.
constexpr const char* kTrackVersionKey = "rezadivuzizu_freshinstall_track_version";
// With a stored tracking version of 1, the install time, cache clearing and full fetch are read
// while the directory clean-ups stay "-1". From version 2 on, all four are read.
constexpr long long kTrackKindInstallTime = 1;
constexpr long long kTrackKindClearCache = 1;
constexpr long long kTrackKindFullFetch = 1;
constexpr long long kTrackKindDirCleanup = 2;
// "extra_info" of a directory clean-up is free text; the summary keeps its first bytes.
constexpr size_t kExtraInfoSummaryBytes = 32;

// The check calls a parameter reverted when its source leaves this set: from 2 to 1 is a revert,
// from 2 to 12 is not.
bool isServerLike(uint64_t source) { return source == 0 || source == 2 || source == 12; }

// Seconds with a fraction. Stored as they are in "cache_time", but multiplied by 1000 where they
// meet the manager's millisecond times.
double nowSince1970() { return platform::Date::now()->timeIntervalSince1970(); }

std::shared_ptr<KVRezadiVuzizuPerfLoggerProtocol> markerLogger() {
  // The host app may put its own logger behind the provider socket; an object that is not a
  // marker logger is not called through that interface.
  if (auto logger = std::dynamic_pointer_cast<KVRezadiVuzizuPerfLoggerProtocol>(QMCallSocketFirstPlugin())) {
    return logger;
  }
  return std::make_shared<KVMCRevertCheckerDefaultLogger>();
}

// typeid on the reference gives the object's dynamic class, not the interface. The demangled text
// is allocated with malloc and must be released with free, which accepts null; if demangling
// fails, the mangled name is used.
std::string className(const KVRezadiVuzizuAPI& object) {
  const char* mangled = typeid(object).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  return name;
}

// "%@" of a value: its description, "(null)" for none.
std::string formatted(const Id& value) { return value ? value->description() : "(null)"; }

// The first `limit` bytes of `text`, not cutting a UTF-8 sequence.
std::string shortened(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out. If it is a continuation byte, the cut lies inside a
  // character, so it moves back to the lead byte and the whole character goes. With a limit of 32
  // and a two-byte character at bytes 31 and 32, 31 bytes remain.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Reads the leading number and ignores what follows: "12ab" gives 12, "-1" gives -1, and text
// without a leading number gives 0. Values out of range are clamped to the limits of long long.
long long leadingInteger(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return end == text.c_str() ? 0 : value;
}

// Ties one run to its logger and marker instance, so that the helpers below write to the same
// instance the check started.
struct Report {
  std::shared_ptr<KVRezadiVuzizuPerfLoggerProtocol> logger;
  int32_t instanceKey = 0;
  int32_t phase = 0;

  // A null value is dropped, so callers can pass optional values such as entryPoint() unchecked.
  // Something that must show up even when absent needs a placeholder.
  void annotate(std::string_view key, const Id& value) const {
    if (!value) return;
    logger->markerAnnotate(kKVRezadiVuzizuRevertCheckMarkerId, instanceKey,
                           platform::Dictionary::make({{platform::str(std::string(key)), value}}));
  }
  // Annotates first and ends the marker last. It does not stop the check: the caller decides
  // whether to return. The entry point is repeated here because an early error comes before the
  // check's own annotation of it.
  void error(const std::string& message) const {
    annotate("entrypoint", entryPoint());
    annotate("error", platform::str(message));
    logger->markerEnd(kKVRezadiVuzizuRevertCheckMarkerId, kActionFailure, instanceKey);
  }
  [[nodiscard]] Id entryPoint() const {
    const std::string_view name = revertCheckEntryPointName(phase);
    return name.empty() ? nullptr : platform::str(std::string(name));
  }
};

// The configuration manager's facts and the fresh-install values of the unit.
void annotateManager(const Report& report, KVRezadiVuzizuAPI& object) {
  // An object without the debug interface and one whose manager is null take the same exit below:
  // only the class name is reported, and none of the fresh-install values.
  auto* debug = dynamic_cast<KVRezadiVuzizuDebugAPI*>(&object);
  std::shared_ptr<rezadivuzizu::KVRezadiVuzizuManager> manager = debug ? debug->configManager() : nullptr;
  if (!manager) {
    report.annotate("api_class_with_no_debug_info", platform::str(className(object)));
    return;
  }
  report.annotate("configStatus", platform::num(manager->configStatus()));
  // A status that is not there is reported as 0 and cannot be told from a real 0.
  report.annotate("managerInitStatus", platform::num(manager->initStatus().value_or(0)));
  report.annotate("readOnly", platform::boolean(manager->isReadOnly()));

  auto& global = *rezadivuzizu::KVRezadiVuzizuGlobalContext::shared();
  const long long trackVersion = global.getInteger(kTrackVersionKey);
  // Unit type 1 with unit id "42" gives "time_ms_1_42", and without an id "time_ms_1". Both
  // per-unit lookups below use this key.
  std::string subKey = "time_ms_" + std::to_string(object.getUnitType());
  if (const std::string unitId = object.getUnitId(); !unitId.empty()) subKey += "_" + unitId;

  // Three outcomes: -1 when the tracking version is too low to tell, 0 when no clearing is
  // recorded, 1 when one is.
  const long long everClearCache =
      trackVersion >= kTrackKindClearCache ? (global.hasDictEntry("mc_1st_clear_cache", subKey) ? 1 : 0) : -1;
  // The same scheme as text, except that a recorded fetch gives its stored time instead of 1. It
  // stays text for the report and is parsed only for the comparison with clean-up times.
  std::string firstFullFetch = "-1";
  if (trackVersion >= kTrackKindFullFetch) {
    firstFullFetch = global.hasDictEntry("mc_1st_full_fetch_comp", subKey)
                         ? global.getDictString("mc_1st_full_fetch_comp", subKey)
                         : "0";
  }
  const long long installTime = trackVersion >= kTrackKindInstallTime ? global.getNumber("mc_freshinstall_time") : -1;
  std::string cleanups = "-1";
  if (trackVersion >= kTrackKindDirCleanup) {
    // From here an empty string means tracked but nothing to list, as opposed to "-1" for not
    // tracked.
    cleanups.clear();
    const long long fullFetchTime = leadingInteger(firstFullFetch);
    // With install time 1000 and full fetch 1200, a clean-up of "docs" at 1500 with extra info
    // "low" gives "docs_cachedeleted:1500,low". One at 1100 has no suffix, and one at 900 is left
    // out. Entries without a time are skipped, since they cannot be placed.
    for (const auto& [directory, facts] : global.getDictInSharedSuite("mc_xapp_1st_dir_cleanup")) {
      auto time = facts.find("time_ms");
      if (time == facts.end()) continue;
      const long long cleanupTime = leadingInteger(time->second);
      // Drops clean-ups from before the recorded install. One at exactly the install time is kept.
      if (cleanupTime < installTime) continue;
      auto extra = facts.find("extra_info");
      if (!cleanups.empty()) cleanups += ";";
      cleanups += directory;
      // Marks a clean-up later than the first full fetch. The test for a positive time matters: an
      // unrecorded fetch parses to 0 and would otherwise precede nearly any clean-up.
      if (fullFetchTime > 0 && fullFetchTime < cleanupTime) cleanups += "_cachedeleted";
      cleanups += ":" + time->second + "," +
                  (extra == facts.end() ? std::string() : shortened(extra->second, kExtraInfoSummaryBytes));
    }
  }
  report.annotate("everClearCache", platform::num(everClearCache));
  report.annotate("firstFullFetchCompleteTime", platform::str(firstFullFetch));
  report.annotate("firstAppInstallTime", platform::num(installTime));
  report.annotate("firstDirCleanupData", platform::str(cleanups));

  if (auto sync = manager->lastSyncData()) {
    report.annotate("time_stamp_from_cache", platform::str(sync->timeStampFromCache));
    report.annotate("app_version_from_cache", platform::str(sync->appVersionFromCache));
    report.annotate("device_id_from_cache", platform::str(sync->deviceIdFromCache));
    report.annotate("config_type", platform::num(object.getUnitType()));
    // Sent in place of a number when the sync data has no time, so the annotation is present
    // either way.
    std::string since = "no_sync_time_found_in_config_manager";
    if (sync->lastSyncTimeMs) {
      // Both times must be in milliseconds before they are subtracted. This is wall-clock time, so
      // the difference can be negative if the clock was set back.
      const auto nowMs = static_cast<long long>(nowSince1970() * 1000.0);
      // Room enough: a 64-bit decimal takes at most 20 characters with its sign, plus the
      // terminator.
      char text[32];
      std::snprintf(text, sizeof text, "%lld", nowMs - static_cast<long long>(*sync->lastSyncTimeMs));
      since = text;
    }
    report.annotate("time_since_last_sync_in_session", platform::str(since));
  } else {
    report.annotate("api_class_with_no_debug_info", platform::str(className(object)));
  }
}

// The value type packed in the specifier picks the getter. The options go along with the read
// because the check asks them for the value's source afterwards. A null result is later printed as
// "(null)".
Id readCurrentValue(KVRezadiVuzizuAPI& object, uint64_t specifier, const KVRezadiVuzizuOptionsRef& options) {
  switch (rezadivuzizu::specifierValueType(specifier)) {
    case rezadivuzizu::kValueTypeBool:
    case 7:  // read as a bool too
      return platform::boolean(object.getBool(specifier, options));
    case rezadivuzizu::kValueTypeInt64: return platform::num(static_cast<long long>(object.getInt64(specifier, options)));
    case rezadivuzizu::kValueTypeString: return platform::str(object.getString(specifier, options));
    case rezadivuzizu::kValueTypeDouble: return platform::num(object.getDouble(specifier, options));
    default: return nullptr;  // no value, and types without a defined read (5, 6, 8)
  }
}

}  // namespace

// Asks the plug-in for the cache, watch list and extra annotations, starts a marker, then compares
// each watched parameter's present source and logging id with the row left by the previous run.
// The row is then overwritten, so the next run compares with this one. The marker ends as a
// failure if a parameter was reverted.
void KVRezadiVuzizuRevertCheck(const Id& session, const std::shared_ptr<KVRezadiVuzizuAPI>& rezadivuzizu,
                               int32_t phase, const KVRezadiVuzizuOptionsRef& options, const Id& cache) {
  // Everything the check does comes from the socket's plug-in; without one there is nothing to run.
  const auto records = socketRecords<RevertCheckerRecord>(0x68B60309);
  if (records.empty()) return;
  const RevertCheckerRecord& plugin = records.front();

  // The null case is reported only once the marker runs, so the plug-in calls before that get unit
  // type 0.
  const int32_t unitType = rezadivuzizu ? rezadivuzizu->getUnitType() : 0;
  KVRezadiVuzizuRevertCacheStore store;
  // A cache passed in takes precedence over the session's. If the plug-in has no function for it
  // (-1), the session's cache is not tried and the store stays null.
  if (cache) {
    if (plugin.cacheForArgument != -1) {
      store = XPluginsInvokeFunctionIndex<KVRezadiVuzizuRevertCheckCacheForArgumentFunction>(plugin.cacheForArgument,
                                                                                           unitType, cache);
    }
  } else if (plugin.cacheForSession != -1) {
    store = XPluginsInvokeFunctionIndex<KVRezadiVuzizuRevertCheckCacheForSessionFunction>(plugin.cacheForSession,
                                                                                        unitType, session);
  }
  // Without a function for it the list stays empty: the loop below does nothing and no revert can
  // be found.
  KVRezadiVuzizuRevertCheckWatchList watched;
  if (plugin.watchedParameters != -1) {
    watched = XPluginsInvokeFunctionIndex<KVRezadiVuzizuRevertCheckWatchedParametersFunction>(plugin.watchedParameters,
                                                                                            phase, unitType, session);
  }
  Ref<platform::Dictionary> extraAnnotations;
  if (plugin.annotations != -1) {
    extraAnnotations =
        XPluginsInvokeFunctionIndex<KVRezadiVuzizuRevertCheckAnnotationsFunction>(plugin.annotations, session);
  }

  Report report;
  report.logger = markerLogger();
  // The key comes from the logger that will receive the marker, and the start must precede the
  // annotations, which refer to this instance.
  report.instanceKey = report.logger->generateInstanceKey();
  report.phase = phase;
  report.logger->markerStart(kKVRezadiVuzizuRevertCheckMarkerId, report.instanceKey);

  if (!rezadivuzizu) {
    report.error("rezadiVuzizuAPI was nil 1/2");
    return;
  }
  if (!store) {
    // The run goes on: the reads and the report still tell what is served now.
    report.error("cache not found for unit type: " + std::string(revertCheckUnitTypeName(unitType)));
  }

  Id version = store ? store->objectForKey(kCacheVersionKey) : nullptr;
  if (!version) {
    if (store) store->setInteger(kKVRezadiVuzizuRevertCheckCacheVersion, kCacheVersionKey);
    // A missing version counts as the current one, so a new cache, or a run without a store, does
    // not reach the clearing step below.
    version = platform::num(kKVRezadiVuzizuRevertCheckCacheVersion);
  }
  // Taken before a version mismatch can clear the cache, so the report shows the keys this run
  // found.
  Ref<platform::Array> keys = store ? store->dictionaryRepresentation()->allKeys() : nullptr;
  if (keys) {
    std::vector<Id> sorted = keys->objects();
    // Sorted by description, as a dictionary promises no order and reports should be comparable
    // between runs.
    std::sort(sorted.begin(), sorted.end(), [](const Id& a, const Id& b) { return formatted(a) < formatted(b); });
    keys = std::make_shared<platform::Array>(std::move(sorted));
  }
  // The empty array stands in for null, which annotate would drop.
  report.annotate("cache_keys", keys ? Id(keys) : Id(platform::arr()));
  auto versionNumber = platform::cast<platform::Number>(version);
  // Booleans are excluded because they would compare as 0 or 1. Comparing as doubles keeps a
  // fractional version from being cut down to a matching integer.
  if (!versionNumber || versionNumber->isBool() || versionNumber->doubleValue() != kKVRezadiVuzizuRevertCheckCacheVersion) {
    report.logger->markerPoint(kKVRezadiVuzizuRevertCheckMarkerId, report.instanceKey,
                               "CLEARING_TEST_CACHE_VERSION_" + formatted(version), nullptr);
    if (plugin.clearCache != -1) {
      XPluginsInvokeFunctionIndex<KVRezadiVuzizuRevertCheckClearCacheFunction>(plugin.clearCache, unitType, session);
    }
    // Written after the clearing, which may remove the version entry too. An old version left in
    // place would trigger the clearing again on the next run.
    if (store) store->setInteger(kKVRezadiVuzizuRevertCheckCacheVersion, kCacheVersionKey);
  }

  annotateManager(report, *rezadivuzizu);
  report.annotate("entrypoint", report.entryPoint());
  if (extraAnnotations && !extraAnnotations->empty()) {
    report.logger->markerAnnotate(kKVRezadiVuzizuRevertCheckMarkerId, report.instanceKey, extraAnnotations);
  }

  // The two name lists and the time list run in parallel: position i in each belongs to the i-th
  // watched parameter, so each pass must append to all three.
  std::vector<std::string> currentNames;
  std::vector<std::string> previousNames;
  auto previousTimes = std::make_shared<platform::MutableArray>();
  auto revertedParams = std::make_shared<platform::MutableArray>();
  auto revertedExposures = std::make_shared<platform::MutableArray>();
  for (const auto& [specifier, name] : watched.parameters) {
    // Options from the caller are one object shared by all the reads, so the source has to be
    // taken from it before the next read. Without them, each parameter gets its own object that
    // asks for the source.
    KVRezadiVuzizuOptionsRef readOptions = options;
    if (!readOptions) {
      readOptions = std::make_shared<KVRezadiVuzizuOptions>();
      readOptions->setRequestForValueSource();
    }
    Id current;
    const auto parameterUnitType = static_cast<int32_t>(rezadivuzizu::specifierUnitType(specifier));
    if (parameterUnitType != unitType) {
      report.error("Unit type mismatch; param unit type: " + std::string(revertCheckUnitTypeName(parameterUnitType)) +
                   ", API unit type: " + std::string(revertCheckUnitTypeName(unitType)));
    } else {
      current = readCurrentValue(*rezadivuzizu, specifier, readOptions);
    }

    // Stored as the unsigned form of the 32-bit code, so a stored value reads back as the same
    // name.
    const uint64_t currentSource = static_cast<uint32_t>(readOptions->valueSource());
    // Tag "t" and name "n" give "t:n". The same key finds the old row, stores the new one and
    // names the parameter in the reports.
    const std::string key = watched.tag + ":" + name;
    // Has to be read before the store at the end of this pass replaces the entry.
    Ref<RevertCheckerCacheRow> previous = store ? RevertCheckerCacheRow::fromCacheEntry(store->objectForKey(key)) : nullptr;
    const uint64_t previousSource = previous ? previous->valueSource() : uint64_t{rezadivuzizu::kValueSourceUnknown};
    // The -1 for a missing row or time keeps the time list in step with the name lists.
    Id previousTime = previous && previous->cacheTime() ? Id(previous->cacheTime()) : Id(platform::num(-1.0));

    // Codes above the last known one become -1, which is named "SERVER". This includes negative
    // codes, stored in unsigned form: -1 is kept as 4294967295.
    const auto nameOf = [](uint64_t source) {
      return revertCheckSourceName(source > rezadivuzizu::kValueSourceUnknown ? -1 : static_cast<int64_t>(source));
    };
    currentNames.push_back(nameOf(currentSource));
    previousNames.push_back(nameOf(previousSource));
    previousTimes->addObject(previousTime);

    // Only the step from a server-like source to another one counts. The entry lists the key, the
    // new source name and the value now served, separated by commas.
    if (!isServerLike(currentSource) && isServerLike(previousSource)) {
      revertedParams->addObject(platform::str(key + "," + currentNames.back() + "," + formatted(current)));
    }
    const std::string loggingID = rezadivuzizu->getLoggingID(specifier);
    // Tests the logging id independently of the source: the previous row had an id and now there
    // is none. A parameter can therefore appear in both lists.
    if (loggingID.empty() && previous && previous->exposureId() && !previous->exposureId()->utf8().empty()) {
      revertedExposures->addObject(platform::str(key));
    }
    // Storing what was just seen means a lasting revert is reported once: the next run already
    // finds the new source in the row.
    if (store) {
      store->setObject(platform::dict({{"value_source", static_cast<unsigned long long>(currentSource)},
                                       {"exposure_id", loggingID},
                                       {"cache_time", nowSince1970()}}),
                       key);
    }
  }

  auto strings = [](const std::vector<std::string>& names) {
    auto array = std::make_shared<platform::MutableArray>();
    for (const auto& n : names) array->addObject(platform::str(n));
    return array;
  };
  report.annotate("current_value_source", platform::str(revertCheckSourceSummary(currentNames)));
  report.annotate("current_value_source_list", strings(currentNames));
  report.annotate("previous_value_source", platform::str(revertCheckSourceSummary(previousNames)));
  report.annotate("previous_value_source_list", strings(previousNames));
  report.annotate("previous_cache_time_list", previousTimes);
  // Left out when empty, so the presence of either key already shows that something was reverted.
  if (!revertedExposures->empty()) report.annotate("reverted_exposures", revertedExposures);
  if (!revertedParams->empty()) report.annotate("reverted_params", revertedParams);
  // Comes after all the annotations, which belong to the running instance. Only reverted
  // parameters make it a failure; a lost logging id alone still ends as a success.
  report.logger->markerEnd(kKVRezadiVuzizuRevertCheckMarkerId,
                           revertedParams->empty() ? kActionSuccess : kActionFailure, report.instanceKey);
}
