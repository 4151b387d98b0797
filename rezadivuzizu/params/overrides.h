// Local overrides: "mc_overrides.json" in the RezadiVuzizu directory, read into a neutral form
// keyed by names and indexes (`parseOverridesJson`), matched against a unit's parameter records
// into typed maps by local specifier (`applyOverrides`), answered to readers and written back
// whole by `KVRezadiVuzizuOverridesTable`. The file's layout is described in overrides.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/base/mutex.h"
#include "rezadivuzizu/params/params_map.h"

namespace rezadivuzizu {

class KVRezadiVuzizuErrorLogger;

inline constexpr const char* kOverridesFileName = "mc_overrides.json";
inline constexpr const char* kNullOverrideText = "__NULL_VALUE__";

/// universe name → (experiment, group).
using KVRezadiVuzizuExperimentOverrides = std::unordered_map<std::string, std::pair<std::string, std::string>>;

struct KVRezadiVuzizuParsedOverrides {
  /// (configuration key, parameter key) → value text; a key keeps its first value.
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::string error;  ///< empty on success
  KVRezadiVuzizuExperimentOverrides experimentOverrides;  ///< only on success
};

/// Reads the file's text. Never throws: malformed JSON, a non-object root, a non-array member and
/// a non-string parameter entry come back as `error` (with the entries gathered before it).
[[nodiscard]] KVRezadiVuzizuParsedOverrides parseOverridesJson(std::string_view text);

/// Every override the table holds, for tools and tests.
struct KVRezadiVuzizuOverridesSnapshot {
  std::map<uint64_t, bool> bools;
  std::map<uint64_t, int64_t> int64s;
  std::map<uint64_t, double> doubles;
  std::map<uint64_t, std::string> strings;
  std::map<uint64_t, bool> nulls;  ///< value unused
  std::map<std::string, std::pair<std::string, std::string>> experiments;
};

/// The overrides of all units of a process, by local specifier.
///
/// Threads: any. Every operation takes one recursive mutex, so operations may call each other and
/// the change listener may call back into the table. The has-overrides flag goes from false to
/// true once (release) and is read first (acquire): until it is set, lookups answer "no override"
/// without locking.
class KVRezadiVuzizuOverridesTable {
 public:
  /// `directory` is the RezadiVuzizu directory ('/' is added when missing); `logger` hears
  /// failures to write the file.
  KVRezadiVuzizuOverridesTable(std::string directory, std::shared_ptr<KVRezadiVuzizuErrorLogger> logger);
  virtual ~KVRezadiVuzizuOverridesTable() = default;

  /// Writes every override whose unit and configuration the table knows to the file (a new file
  /// renamed over the old one, so readers never see half a file; a failure goes to the logger
  /// and leaves the old file), then calls the change listener. False when writing failed.
  virtual bool persist();

  /// The unit's records, which overrides are matched against and persisted through, and the
  /// count that bounds the configuration indexes persist writes.
  void setParamList(int32_t unitType, std::shared_ptr<const KVRezadiVuzizuParamList> list);
  void setUnitCount(int32_t unitType, size_t count);
  void setChangeListener(std::function<void()> listener);

  [[nodiscard]] bool hasBoolOverride(uint64_t specifier) const;
  [[nodiscard]] bool hasDoubleOverride(uint64_t specifier) const;
  [[nodiscard]] bool hasInt64Override(uint64_t specifier) const;
  [[nodiscard]] bool hasStringOverride(uint64_t specifier) const;
  /// The stored value; the caller's default for a null override; false, 0.0, 0 or "" otherwise.
  [[nodiscard]] bool getBoolOverride(uint64_t specifier, bool defaultValue) const;
  [[nodiscard]] double getDoubleOverride(uint64_t specifier, double defaultValue) const;
  [[nodiscard]] int64_t getInt64Override(uint64_t specifier, int64_t defaultValue) const;
  [[nodiscard]] std::string getStringOverride(uint64_t specifier, const std::string& defaultValue) const;
  [[nodiscard]] bool isNullOverride(uint64_t specifier) const;

  [[nodiscard]] KVRezadiVuzizuOverridesSnapshot snapshot() const;
  [[nodiscard]] std::string filePath() const { return directory_ + kOverridesFileName; }

 private:
  friend void applyOverrides(KVRezadiVuzizuOverridesTable& table, const KVRezadiVuzizuParsedOverrides& parsed,
                             bool force, int32_t unitType);
  template <typename Map, typename T>
  T lookup(const Map& map, uint64_t specifier, T defaultValue, T none) const;
  template <typename Map>
  bool has(const Map& map, uint64_t specifier) const;
  /// The file's text from the table's state (mutex held).
  std::string renderFile() const;

  std::unordered_map<int32_t, std::shared_ptr<const KVRezadiVuzizuParamList>> paramLists_;
  std::unordered_map<int32_t, size_t> unitCounts_;
  mutable platform::RecursiveMutex mutex_;
  std::atomic<bool> hasOverrides_{false};
  std::unordered_map<uint64_t, bool> bools_;
  std::unordered_map<uint64_t, double> doubles_;
  std::unordered_map<uint64_t, int64_t> int64s_;
  std::unordered_map<uint64_t, std::string> strings_;
  std::unordered_set<uint64_t> nulls_;
  KVRezadiVuzizuExperimentOverrides experiments_;
  std::string directory_;
  std::shared_ptr<KVRezadiVuzizuErrorLogger> logger_;
  std::function<void()> listener_;
};

/// Replaces unit `unitType`'s overrides with the parsed ones matched against its records; with
/// `force`, records without a parsed entry get a null override.
void applyOverrides(KVRezadiVuzizuOverridesTable& table, const KVRezadiVuzizuParsedOverrides& parsed, bool force,
                    int32_t unitType);

}  // namespace rezadivuzizu
