// The persistence and bookkeeping helper of RezadiVuzizu's global context: typed get and set on
// user defaults under keys its callers choose, per-key session start times by start type, and the
// current and last saved configuration versions. It holds no RezadiVuzizu logic of its own.
//
// Stores: the process's standard user defaults for the plain operations; the shared suite (the
// "app" group's user defaults, or the standard ones when that group has none, resolved once per
// process) for the dictionary operations "InSharedSuite".
//
// Threads: any. User defaults are safe from any thread; versions and start times are kept in
// memory under the tracker's own mutex, so overlapping callers (the revert checker's two runs)
// cannot race on them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

namespace rezadivuzizu {

class KVRezadiVuzizuContextTracker {
 public:
  /// The one tracker, created on first use and never destroyed.
  [[nodiscard]] static KVRezadiVuzizuContextTracker& sharedInstance();
  [[nodiscard]] static platform::Ref<platform::UserDefaults> sharedSuiteUserDefaults();

  // Standard user defaults.
  static void setString(const platform::Ref<platform::String>& value, std::string_view key);
  static void setNumber(const platform::Ref<platform::Number>& value, std::string_view key);
  static void setDict(const platform::Ref<platform::Dictionary>& value, std::string_view key);
  static void setInteger(long long value, std::string_view key);
  static void setBool(bool value, std::string_view key);
  static void removeForKey(std::string_view key);
  /// 0, false or null when absent (or of another class).
  [[nodiscard]] static long long integerForKey(std::string_view key);
  [[nodiscard]] static bool boolForKey(std::string_view key);
  [[nodiscard]] static platform::Ref<platform::String> stringForKey(std::string_view key);
  [[nodiscard]] static platform::Ref<platform::Dictionary> dictForKey(std::string_view key);
  /// The stored object, whatever its class.
  [[nodiscard]] static platform::Id numberForKey(std::string_view key);

  // Shared suite.
  static void setDictInSharedSuite(const platform::Ref<platform::Dictionary>& value, std::string_view key);
  [[nodiscard]] static platform::Ref<platform::Dictionary> dictInSharedSuiteForKey(std::string_view key);

  /// inner[startType] := time for `key`, creating the key's record when there is none.
  void setSessionStartTime(const std::string& key, int32_t startType, long long time);
  /// Forgets the key's start times; an unknown key changes nothing.
  void clearSessionStartTime(const std::string& key);
  /// "TYPE:TIME" items joined by "," in ascending start type; empty for an unknown key or one
  /// without entries.
  [[nodiscard]] std::string getSessionStartTimesStr(const std::string& key) const;

  /// Empty text means none was set.
  [[nodiscard]] std::string currentVersion() const;
  void setCurrentVersion(std::string version);
  [[nodiscard]] std::string lastSavedVersion() const;
  void setLastSavedVersion(std::string version);

  KVRezadiVuzizuContextTracker() = default;
  KVRezadiVuzizuContextTracker(const KVRezadiVuzizuContextTracker&) = delete;
  KVRezadiVuzizuContextTracker& operator=(const KVRezadiVuzizuContextTracker&) = delete;

 private:
  mutable platform::Mutex mutex_;
  std::string currentVersion_;
  std::string lastSavedVersion_;
  std::unordered_map<std::string, std::map<int32_t, long long>> sessionStartTimeDict_;
};

}  // namespace rezadivuzizu
