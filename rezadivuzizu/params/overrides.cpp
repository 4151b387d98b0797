// "mc_overrides.json" (UTF-8 JSON, no indentation):
//   { "<configId>:<configName>": ["<paramIndex>: <paramName>: <value>", ...],
//     ...,
//     "_qe_overrides_": [{"universe_name": u, "override_experiment": e, "override_group": g}, ...] }
// A configuration key that does not split at ':' into two pieces is a configuration name with id
// 0; ids outside 1..1048575 count as absent. Values: "true"/"false", decimal int64, doubles as
// "%g" (6 significant digits), strings as they are, "__NULL_VALUE__" for a null override.
// Decorations the host app adds when writing are removed on reading: "... (truncated)" skips the
// entry, a trailing "__MC_END_MARK__" is dropped, a trailing " (annotation)" is cut one character
// before its last ' ' or '(', and surrounding double quotes go.
#include "rezadivuzizu/params/overrides.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/objects/object.h"
#include "rezadivuzizu/core/specifier.h"
#include "rezadivuzizu/storage/json_tree.h"
#include "rezadivuzizu/storage/logger.h"

namespace rezadivuzizu {

namespace {

// Turns the override file's text into neutral string entries, matches them against a unit's
// parameter records into typed maps keyed by local specifier, and renders those maps back to text.
// Data runs from parseOverridesJson through applyOverrides into the table, where the has and get
// calls read it, and out again through snapshot, renderFile and persist. Matching needs the unit's
// record list, so setParamList comes before applyOverrides, and writing a unit out needs its count
// from setUnitCount as well. One recursive mutex guards the maps, with an atomic flag in front of
// it that spares readers the lock while nothing is overridden.
constexpr std::string_view kErrorPrefix = "Failed to parse task import response with error: ";
constexpr std::string_view kExperimentsMember = "_qe_overrides_";
// 0xFFFFF is 1048575, the largest 20-bit number and the same bound fitsSpecifierLayout puts on
// configId.
constexpr uint32_t kMaxConfigId = 0xFFFFF;

bool validConfigId(uint32_t id) { return id >= 1 && id <= kMaxConfigId; }
// Parsing and matching both ask this, so an index key is looked up only if it could have been
// stored.
bool usableParamIndex(int32_t index) { return index != -1 && index < 16384; }

/// The value text without the host app's decorations; false when the entry is to be skipped.
bool cleanValue(std::string& value) {
  // Tested before anything is cut: a shortened text can't give back the full value, so no override
  // is better than a partial one.
  if (value.ends_with("... (truncated)")) return false;
  if (value.ends_with("__MC_END_MARK__")) {
    // 15 is the length of the mark just matched; the two numbers must change together.
    value.resize(value.size() - 15);
  } else if (value.ends_with(')')) {
    // A ')' with neither ' ' nor '(' before it announces no annotation we can find: keep it.
    // The character before it goes too: a whole UTF-8 sequence, never part of one, so the text
    // stays valid and the file it is written back to stays readable.
    size_t at = value.find_last_of(" (");
    // With at 0 there is no character before it to cut at, and at - 1 would wrap around to a huge
    // size.
    if (at != std::string::npos && at > 0) {
      // For "true (x)" the last match is the '(' at 5, so cut is 4 and "true" remains. The loop
      // below steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a
      // multi-byte character goes as a whole.
      size_t cut = at - 1;
      while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
      value.resize(cut);
    }
  }
  // Runs last so that quotes hidden behind a mark or annotation are found too: "\"on\" (x)" first
  // becomes "\"on\"", then on. The size test keeps a lone quote, which is both front and back,
  // from being taken for a pair.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return true;
}

// std::to_chars ignores the locale, so the decimal separator stays a point. Six significant digits
// mean a rewritten value can differ from the one in memory: 1234567.0 is written as 1.23457e+06
// and reads back as 1234570.
std::string doubleText(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

}  // namespace

KVRezadiVuzizuParsedOverrides parseOverridesJson(std::string_view text) {
  KVRezadiVuzizuParsedOverrides parsed;
  std::string yajlError;
  auto tree = KVRezadiVuzizuJSONTree::parse(text, 500, &yajlError);
  auto root = tree.root();
  if (!root.valid()) {
    parsed.error = std::string(kErrorPrefix) + yajlError;
    return parsed;
  }
  if (!root.isObject()) {
    parsed.error = std::string(kErrorPrefix) + "\"overrides\" value is not an object (map).";
    return parsed;
  }
  // Collected apart from the result and moved in at the very end, so an error return leaves
  // experimentOverrides empty while entries keeps what was gathered.
  KVRezadiVuzizuExperimentOverrides experiments;
  for (size_t m = 0; m < root.size(); ++m) {
    std::string_view memberName = root.keyAt(m);
    auto member = root.at(m);
    // Comes before the name is looked at, so the experiments member has to be an array as well.
    if (!member.isArray()) {
      parsed.error = std::string(kErrorPrefix) + "\"configParamsMap\" value is not an array.";
      return parsed;
    }
    if (memberName == kExperimentsMember) {
      for (size_t e = 0; e < member.size(); ++e) {
        auto element = member.at(e);
        auto universe = element.member("universe_name");
        auto experiment = element.member("override_experiment");
        auto group = element.member("override_group");
        if (!universe.isString() || !experiment.isString() || !group.isString()) continue;
        // try_emplace keeps the first element of a universe; later duplicates are ignored.
        experiments.try_emplace(std::string(universe.string()), std::string(experiment.string()),
                                std::string(group.string()));
      }
      continue;
    }
    // Empty pieces are kept, so "77:my_config" gives id 77 and name my_config, while "a:b:c" gives
    // three pieces and the whole text stays the name with id 0.
    auto pieces = splitStringView(':', memberName, false);
    uint32_t configId = 0;
    std::string configName(memberName);
    if (pieces.size() == 2) {
      configId = parseUnsignedOrDefault(pieces[0], 0, 10);
      configName = std::string(pieces[1]);
    }
    bool idValid = validConfigId(configId);
    std::string idKey = idValid ? std::to_string(configId) : configName;
    // A name token can't consist of digits alone, so in the entries' keys a decimal id and a name
    // can't be mistaken for each other. The same holds for parameter names and indexes.
    bool nameValid = isConfigNameToken(configName);
    for (size_t p = 0; p < member.size(); ++p) {
      auto element = member.at(p);
      if (!element.isString()) {
        parsed.error = std::string(kErrorPrefix) + "param info is not a string.";
        return parsed;
      }
      std::string_view info = element.string();
      // Only the first two ": " separate fields, so the value may contain more of them: "3: color:
      // a: b" gives index 3, name color and value "a: b". An entry with fewer than two is skipped
      // without an error.
      size_t first = info.find(": ");
      if (first == std::string_view::npos) continue;
      int32_t index = parseSignedOrDefault(info.substr(0, first), 0, 10);
      size_t second = info.find(": ", first + 2);
      if (second == std::string_view::npos) continue;
      std::string paramName(info.substr(first + 2, second - first - 2));
      std::string value(info.substr(second + 2));
      if (!cleanValue(value)) continue;
      bool indexUsable = usableParamIndex(index);
      bool paramNameValid = isParamNameToken(paramName);
      // One line is stored under up to four keys, because a record may later be found by id or
      // name on either side. "3: color: red" under "77:my_config" yields (77, 3), (77, color),
      // (my_config, 3) and (my_config, color). try_emplace lets the earliest line win for each
      // key.
      if (idValid) {
        if (indexUsable) parsed.entries.try_emplace({idKey, std::to_string(index)}, value);
        if (paramNameValid) parsed.entries.try_emplace({idKey, paramName}, value);
      }
      if (nameValid) {
        if (indexUsable) parsed.entries.try_emplace({configName, std::to_string(index)}, value);
        if (paramNameValid) parsed.entries.try_emplace({configName, paramName}, value);
      }
    }
  }
  parsed.experimentOverrides = std::move(experiments);
  return parsed;
}

// Doesn't look at parsed.error, so a caller that doesn't want the entries of a half-read file
// applied has to check it first.
void applyOverrides(KVRezadiVuzizuOverridesTable& table, const KVRezadiVuzizuParsedOverrides& parsed, bool force,
                    int32_t unitType) {
  platform::MutexLock lock(table.mutex_);
  auto ofUnit = [unitType](uint64_t specifier) {
    return specifierUnitType(specifier) == static_cast<uint32_t>(unitType);
  };
  // The unit's old overrides go from all five containers before matching, so a parameter that is
  // no longer in the parsed entries loses its override. Other units' entries stay.
  std::erase_if(table.bools_, [&](const auto& kv) { return ofUnit(kv.first); });
  std::erase_if(table.int64s_, [&](const auto& kv) { return ofUnit(kv.first); });
  std::erase_if(table.doubles_, [&](const auto& kv) { return ofUnit(kv.first); });
  std::erase_if(table.strings_, [&](const auto& kv) { return ofUnit(kv.first); });
  std::erase_if(table.nulls_, ofUnit);

  auto listIt = table.paramLists_.find(unitType);
  // Without a record list nothing can be matched: the unit is left with no overrides, as the old
  // ones are already erased.
  if (listIt != table.paramLists_.end() && listIt->second) {
    for (const config_meta_t& r : *listIt->second) {
      bool configToken = isConfigNameToken(r.configName);
      bool paramToken = isParamNameToken(r.paramName);
      bool indexUsable = usableParamIndex(r.paramIndex);
      bool idValid = r.configId >= 0 && validConfigId(static_cast<uint32_t>(r.configId));
      const std::string* value = nullptr;
      // Keeps the first hit, so the order of the four calls below is the precedence: names before
      // numbers, with the configuration's name weighing more than the parameter's. The pointer
      // refers into parsed.entries, which doesn't change here.
      auto find = [&](const std::string& configKey, const std::string& paramKey) {
        if (value) return;
        auto it = parsed.entries.find({configKey, paramKey});
        if (it != parsed.entries.end()) value = &it->second;
      };
      if (configToken && paramToken) find(r.configName, r.paramName);
      if (configToken && indexUsable) find(r.configName, std::to_string(r.paramIndex));
      if (idValid && paramToken) find(std::to_string(r.configId), r.paramName);
      if (idValid && indexUsable) find(std::to_string(r.configId), std::to_string(r.paramIndex));
      if (!value && !force) continue;
      if (!fitsSpecifierLayout(r)) continue;  // no specifier names it without naming another
      uint64_t specifier = localSpecifierOf(r);
      // A null override is stored without a type, in nulls_ alone. With force, this is also where
      // records without an entry end up, so their readers get their own defaults.
      if (!value || *value == kNullOverrideText) {
        table.nulls_.insert(specifier);
        continue;
      }
      switch (r.valueType) {
        case kValueTypeBool:
          // Any other text, such as "True" or "yes", is stored as a false override rather than
          // left out.
          table.bools_[specifier] = *value == "true" || *value == "1";
          break;
        case kValueTypeInt64: {
          int64_t v = 0;
          // The whole text must be a number: "12x" leaves the parameter without an override, not
          // with 12. The smallest int64 is turned away in the same way.
          if (parseWholeInt64(*value, &v) && v != std::numeric_limits<int64_t>::min()) table.int64s_[specifier] = v;
          break;
        }
        case kValueTypeString:
          table.strings_[specifier] = *value;
          break;
        case kValueTypeDouble: {
          double v = 0;
          // strtod accepts "nan" and "inf"; NaN is dropped here, infinity is kept.
          if (parseWholeDouble(*value, &v) && !std::isnan(v)) table.doubles_[specifier] = v;
          break;
        }
        default:
          break;
      }
    }
  }
  // Experiments carry no unit, so they are merged by universe: a new pair replaces the old one,
  // and universes not in parsed stay.
  for (const auto& [universe, pair] : parsed.experimentOverrides) table.experiments_[universe] = pair;
  // Comes after the maps are filled. The flag isn't cleared when they become empty again; lookups
  // then take the lock and find nothing.
  if (!table.bools_.empty() || !table.int64s_.empty() || !table.doubles_.empty() || !table.strings_.empty() ||
      !table.nulls_.empty() || !table.experiments_.empty())
    table.hasOverrides_.store(true, std::memory_order_release);
}

KVRezadiVuzizuOverridesTable::KVRezadiVuzizuOverridesTable(std::string directory,
                                                           std::shared_ptr<KVRezadiVuzizuErrorLogger> logger)
    : directory_(std::move(directory)), logger_(std::move(logger)) {
  // empty() has to be tested first, since back() on an empty string is undefined.
  if (directory_.empty() || directory_.back() != '/') directory_ += '/';
}

// Only swaps the list. Overrides already held keep the specifiers built from the earlier records
// until applyOverrides runs again for the unit.
void KVRezadiVuzizuOverridesTable::setParamList(int32_t unitType, std::shared_ptr<const KVRezadiVuzizuParamList> list) {
  platform::MutexLock lock(mutex_);
  paramLists_[unitType] = std::move(list);
}

void KVRezadiVuzizuOverridesTable::setUnitCount(int32_t unitType, size_t count) {
  platform::MutexLock lock(mutex_);
  unitCounts_[unitType] = count;
}

void KVRezadiVuzizuOverridesTable::setChangeListener(std::function<void()> listener) {
  platform::MutexLock lock(mutex_);
  listener_ = std::move(listener);
}

// A null override counts for each type, since nulls_ is shared by all of them.
template <typename Map>
bool KVRezadiVuzizuOverridesTable::has(const Map& map, uint64_t specifier) const {
  if (!hasOverrides_.load(std::memory_order_acquire)) return false;
  platform::MutexLock lock(mutex_);
  return map.contains(specifier) || nulls_.contains(specifier);
}

// `none` looks the same as a stored false, 0 or empty text, so a caller that must tell them apart
// asks the matching has method. The result is returned by value, so it stays valid once the lock
// is released.
template <typename Map, typename T>
T KVRezadiVuzizuOverridesTable::lookup(const Map& map, uint64_t specifier, T defaultValue, T none) const {
  if (!hasOverrides_.load(std::memory_order_acquire)) return none;
  platform::MutexLock lock(mutex_);
  if (auto it = map.find(specifier); it != map.end()) return it->second;
  return nulls_.contains(specifier) ? defaultValue : none;
}

bool KVRezadiVuzizuOverridesTable::hasBoolOverride(uint64_t s) const { return has(bools_, s); }
bool KVRezadiVuzizuOverridesTable::hasDoubleOverride(uint64_t s) const { return has(doubles_, s); }
bool KVRezadiVuzizuOverridesTable::hasInt64Override(uint64_t s) const { return has(int64s_, s); }
bool KVRezadiVuzizuOverridesTable::hasStringOverride(uint64_t s) const { return has(strings_, s); }

bool KVRezadiVuzizuOverridesTable::getBoolOverride(uint64_t s, bool d) const { return lookup(bools_, s, d, false); }
double KVRezadiVuzizuOverridesTable::getDoubleOverride(uint64_t s, double d) const {
  return lookup(doubles_, s, d, 0.0);
}
int64_t KVRezadiVuzizuOverridesTable::getInt64Override(uint64_t s, int64_t d) const {
  // The type is spelled out because T is deduced from both arguments; a plain 0 would be an int
  // and conflict with int64_t.
  return lookup(int64s_, s, d, int64_t{0});
}
std::string KVRezadiVuzizuOverridesTable::getStringOverride(uint64_t s, const std::string& d) const {
  return lookup(strings_, s, d, std::string());
}

bool KVRezadiVuzizuOverridesTable::isNullOverride(uint64_t s) const {
  if (!hasOverrides_.load(std::memory_order_acquire)) return false;
  platform::MutexLock lock(mutex_);
  return nulls_.contains(s);
}

// Copies into ordered maps, which gives renderFile its ascending specifier order whatever the hash
// order was.
KVRezadiVuzizuOverridesSnapshot KVRezadiVuzizuOverridesTable::snapshot() const {
  platform::MutexLock lock(mutex_);
  KVRezadiVuzizuOverridesSnapshot s;
  s.bools.insert(bools_.begin(), bools_.end());
  s.int64s.insert(int64s_.begin(), int64s_.end());
  s.doubles.insert(doubles_.begin(), doubles_.end());
  s.strings.insert(strings_.begin(), strings_.end());
  for (uint64_t n : nulls_) s.nulls[n] = true;
  s.experiments.insert(experiments_.begin(), experiments_.end());
  return s;
}

// Works back from specifiers to names: the unit type picks the record list, and the configuration
// and parameter indexes pick the record whose names are written.
std::string KVRezadiVuzizuOverridesTable::renderFile() const {
  // unit type → configuration index → (parameter index, value text), in collection order: bool,
  // int64, double, string, null overrides, each by ascending specifier. Overrides are local
  // specifiers, so the parameter index is all of bits 16-31.
  std::map<uint32_t, std::map<uint32_t, std::vector<std::pair<uint32_t, std::string>>>> collected;
  auto add = [&](uint64_t s, std::string text) {
    collected[specifierUnitType(s)][specifierLocalConfigIndex(s)].emplace_back(specifierLocalParamIndex(s),
                                                                               std::move(text));
  };
  auto snap = snapshot();
  for (const auto& [s, v] : snap.bools) add(s, v ? "true" : "false");
  for (const auto& [s, v] : snap.int64s) add(s, std::to_string(v));
  for (const auto& [s, v] : snap.doubles) add(s, doubleText(v));
  for (const auto& [s, v] : snap.strings) add(s, v);
  for (const auto& [s, v] : snap.nulls) add(s, kNullOverrideText);

  KVRezadiVuzizuJSONWriter writer;
  writer.beginMap();
  for (const auto& [unit, configs] : collected) {
    auto listIt = paramLists_.find(static_cast<int32_t>(unit));
    auto countIt = unitCounts_.find(static_cast<int32_t>(unit));
    // A unit lacking either its list or its count is left out of the text.
    if (listIt == paramLists_.end() || !listIt->second || countIt == unitCounts_.end()) continue;
    const auto& list = *listIt->second;
    // configuration index → [first, last] record positions
    std::unordered_map<int32_t, std::pair<size_t, size_t>> ranges;
    // Records of one configuration need not be adjacent: configuration indexes 0, 0, 1, 0 give 0
    // the range [0, 3] and 1 the range [2, 2]. That is why the search below compares configIndex
    // again within the range.
    for (size_t i = 0; i < list.size(); ++i) {
      auto [it, inserted] = ranges.try_emplace(list[i].configIndex, i, i);
      if (!inserted) it->second.second = i;
    }
    for (const auto& [configIndex, params] : configs) {
      // The count is exclusive: 3 admits indexes 0 to 2.
      if (configIndex >= countIt->second) continue;
      auto range = ranges.find(static_cast<int32_t>(configIndex));
      if (range == ranges.end()) continue;
      const config_meta_t& first = list[range->second.first];
      writer.string(platform::utf8Repaired(std::to_string(first.configId) + ":" + first.configName));
      writer.beginArray();
      for (const auto& [paramIndex, text] : params) {
        for (size_t i = range->second.first; i <= range->second.second; ++i) {
          const config_meta_t& r = list[i];
          if (r.configIndex != static_cast<int32_t>(configIndex) ||
              r.localParamIndex != static_cast<int32_t>(paramIndex))
            continue;
          // The same "index: name: value" form that parseOverridesJson splits, for example "3:
          // color: true". The break after it limits each override to one line even if several
          // records match.
          writer.string(platform::utf8Repaired(std::to_string(r.paramIndex) + ": " + r.paramName + ": " + text));
          break;
        }
      }
      writer.endArray();
    }
  }
  // Written even when there are no experiments, so a table without overrides still renders as an
  // object with one empty array, not as an empty text.
  writer.string(kExperimentsMember);
  writer.beginArray();
  for (const auto& [universe, pair] : snap.experiments) {
    writer.beginMap();
    writer.string("universe_name");
    writer.string(universe);
    writer.string("override_experiment");
    writer.string(pair.first);
    writer.string("override_group");
    writer.string(pair.second);
    writer.endMap();
  }
  writer.endArray();
  writer.endMap();
  return writer.text();
}

bool KVRezadiVuzizuOverridesTable::persist() {
  // Held through the file write and the listener call, so readers that need the lock wait that
  // long. The listener may use the table on this thread because the mutex is recursive, but it
  // must not wait for another thread that needs the table.
  platform::MutexLock lock(mutex_);
  // The file is replaced as a whole, so an entry read earlier that matched no record is gone from
  // it afterwards.
  std::string text = renderFile();
  bool written = false;
  if (text.empty()) {
    if (logger_) logger_->logError("JSONSerializationError", "KVRezadiVuzizuOverridesTable::persist",
                                   "could not generate " + filePath());
  } else {
    platform::Ref<platform::Error> error;
    (void)platform::fs::removeAbandonedTemporaryFiles(filePath());  // of writers killed midway
    written = platform::fs::writeFile(filePath(), text, true, &error);
    if (!written && logger_)
      logger_->logError("FileWriteError", "KVRezadiVuzizuOverridesTable::persist",
                        "cannot write " + filePath() + (error ? ": " + error->localizedDescription() : ""));
  }
  // Called after a failed write too; the result tells only the caller of persist about the
  // failure.
  if (listener_) listener_();
  return written;
}

}  // namespace rezadivuzizu
