/*
 * Forwards typed reads and writes to user defaults, and keeps session start times and two version
 * texts in memory. The static operations hold no values themselves: each fetches its store, the
 * standard one or the shared suite, and passes the key on as given. The instance operations work
 * only on the tracker's members, under its mutex for the whole call, and do not write them to user
 * defaults. Code that wants a version or start time to outlast the process must therefore also
 * store it through a static setter.
 */
#include "rezadivuzizu/context_tracker.h"

#include "foundation/host_app_identity.h"

namespace rezadivuzizu {

using platform::Ref;
using platform::UserDefaults;

namespace {

Ref<UserDefaults> standardDefaults() { return UserDefaults::standard(); }

}  // namespace

KVRezadiVuzizuContextTracker& KVRezadiVuzizuContextTracker::sharedInstance() {
  // The tracker is on the heap so that no destructor runs at exit, and a thread still running then
  // finds the mutex and maps intact.
  static auto* tracker = new KVRezadiVuzizuContextTracker;
  return *tracker;
}

Ref<UserDefaults> KVRezadiVuzizuContextTracker::sharedSuiteUserDefaults() {
  // The static's initialiser runs once even when threads arrive together, so the choice of store
  // is fixed by the first call.
  static const Ref<UserDefaults>* suite = [] {
    auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyApp);
    return new Ref<UserDefaults>(group ? group->userDefaults() : UserDefaults::standard());
  }();
  return *suite;
}

void KVRezadiVuzizuContextTracker::setString(const Ref<platform::String>& value, std::string_view key) {
  standardDefaults()->setObject(value, key);
}
void KVRezadiVuzizuContextTracker::setNumber(const Ref<platform::Number>& value, std::string_view key) {
  standardDefaults()->setObject(value, key);
}
void KVRezadiVuzizuContextTracker::setDict(const Ref<platform::Dictionary>& value, std::string_view key) {
  standardDefaults()->setObject(value, key);
}
void KVRezadiVuzizuContextTracker::setInteger(long long value, std::string_view key) {
  standardDefaults()->setInteger(value, key);
}
void KVRezadiVuzizuContextTracker::setBool(bool value, std::string_view key) { standardDefaults()->setBool(value, key); }
void KVRezadiVuzizuContextTracker::removeForKey(std::string_view key) { standardDefaults()->removeObjectForKey(key); }
long long KVRezadiVuzizuContextTracker::integerForKey(std::string_view key) {
  return standardDefaults()->integerForKey(key);
}
bool KVRezadiVuzizuContextTracker::boolForKey(std::string_view key) { return standardDefaults()->boolForKey(key); }
Ref<platform::String> KVRezadiVuzizuContextTracker::stringForKey(std::string_view key) {
  return standardDefaults()->stringForKey(key);
}
Ref<platform::Dictionary> KVRezadiVuzizuContextTracker::dictForKey(std::string_view key) {
  return standardDefaults()->dictionaryForKey(key);
}
// No class is checked here, so a text stored under the key comes back as a text; callers test the
// class before using it as a number.
platform::Id KVRezadiVuzizuContextTracker::numberForKey(std::string_view key) {
  return standardDefaults()->objectForKey(key);
}

void KVRezadiVuzizuContextTracker::setDictInSharedSuite(const Ref<platform::Dictionary>& value, std::string_view key) {
  sharedSuiteUserDefaults()->setObject(value, key);
}
Ref<platform::Dictionary> KVRezadiVuzizuContextTracker::dictInSharedSuiteForKey(std::string_view key) {
  return sharedSuiteUserDefaults()->dictionaryForKey(key);
}

void KVRezadiVuzizuContextTracker::setSessionStartTime(const std::string& key, int32_t startType, long long time) {
  platform::MutexLock lock(mutex_);
  // Both lookups create what is missing, and a repeated start type overwrites: times 100 and then
  // 150 for type 2 leave only 150.
  sessionStartTimeDict_[key][startType] = time;
}

void KVRezadiVuzizuContextTracker::clearSessionStartTime(const std::string& key) {
  platform::MutexLock lock(mutex_);
  sessionStartTimeDict_.erase(key);
}

std::string KVRezadiVuzizuContextTracker::getSessionStartTimesStr(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = sessionStartTimeDict_.find(key);
  if (it == sessionStartTimeDict_.end()) return {};
  std::string text;
  // The inner map is ordered by start type, so {3: 250, 1: 100} gives "1:100,3:250".
  for (const auto& [type, time] : it->second) {
    if (!text.empty()) text += ",";
    text += std::to_string(type) + ":" + std::to_string(time);
  }
  return text;
}

// Returns a copy made under the lock, so a later set cannot change it. The two versions are read
// by separate calls, and a set may fall between them.
std::string KVRezadiVuzizuContextTracker::currentVersion() const {
  platform::MutexLock lock(mutex_);
  return currentVersion_;
}
void KVRezadiVuzizuContextTracker::setCurrentVersion(std::string version) {
  platform::MutexLock lock(mutex_);
  currentVersion_ = std::move(version);
}
std::string KVRezadiVuzizuContextTracker::lastSavedVersion() const {
  platform::MutexLock lock(mutex_);
  return lastSavedVersion_;
}
void KVRezadiVuzizuContextTracker::setLastSavedVersion(std::string version) {
  platform::MutexLock lock(mutex_);
  lastSavedVersion_ = std::move(version);
}

}  // namespace rezadivuzizu
