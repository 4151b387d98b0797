// Extension experiment values; contracts in extension_experiments.h.
#include "platform/base/mutex.h"
#include "rezadivuzizu/extension_experiments.h"

#include <set>
#include <unordered_map>

using platform::cast;
using platform::Id;
using platform::Ref;

namespace {

// Answers reads of per-user experiment values from user defaults and records which names were read
// with exposure. A read goes to the user's session if one exists, otherwise to the value's own
// entry; a user's first read also settles, once per process, whether a session is created. A
// session works on an in-memory copy of the cache, written back when assignments end, while newly
// exposed names are stored at once. A read that finds a session takes the process-wide lock before
// the session's own.
constexpr const char* kValuePrefix = "extension_mc_proxy";
constexpr const char* kCachePrefix = "extension_mc_proxyexperiment_cache";
constexpr const char* kExposuresPrefix = "exposures";

std::string userText(const std::optional<std::string>& userId) { return userId ? *userId : "(null)"; }

/// The per-key reader's process-wide state: user id → session, and the users whose session was
/// already tried, under the one recursive lock "experiment_session_token" stands for.
struct ReaderState {
  // Must be recursive: reading the session switch calls the reader again while this lock is held.
  platform::RecursiveMutex lock;
  std::unordered_map<std::string, Ref<KORUExtensionsExperimentSession>> sessions KV_GUARDED_BY(lock);
  // Users stay here even when their switch was off, so turning it on later has no effect until the
  // process restarts.
  std::set<std::string> tried KV_GUARDED_BY(lock);
};

ReaderState& readerState() {
  // Never destroyed: extension threads may still read while the process exits.
  static auto* state = new ReaderState();
  return *state;
}

}  // namespace

// Name "a" for user "7" gives "extension_mc_proxy.a.7"; the reader appends ".exposure" to this
// same key for the mark.
std::string KORUExtensionsExperimentValueKey(std::string_view name, const std::optional<std::string>& userId) {
  return std::string(kValuePrefix) + "." + std::string(name) + "." + userText(userId);
}

std::string KORUExtensionsExperimentCacheKey(const std::optional<std::string>& userId) {
  return std::string(kCachePrefix) + "." + userText(userId);
}

std::string KORUExtensionsExperimentExposuresKey(const std::optional<std::string>& userId) {
  return std::string(kExposuresPrefix) + "." + userText(userId);
}

// --- Session --------------------------------------------------------------------------------------

KORUExtensionsExperimentSession::KORUExtensionsExperimentSession(
    std::shared_ptr<foundation::KVUserDefaultsInterface> userDefaults, std::optional<std::string> userId)
    : userId_(std::move(userId)),
      userDefaults_(std::move(userDefaults)),
      cache_(platform::MutableDictionary::make()),
      exposures_(std::make_shared<platform::MutableArray>()) {
  // Without user defaults the session starts empty and works in memory alone.
  if (!userDefaults_) return;
  if (auto stored = userDefaults_->dictionaryForKey(KORUExtensionsExperimentCacheKey(userId_))) {
    // In the constructor, before any other thread has the session: no lock.
    stored->enumerateKeysAndObjects([this](const Id& key, const Id& value, bool&) KV_NO_THREAD_SAFETY_ANALYSIS {
      cache_->setObject(value, key);
    });
  }
  if (auto stored = userDefaults_->arrayForKey(KORUExtensionsExperimentExposuresKey(userId_))) {
    for (const auto& name : *stored) {
      // Drops repeats but keeps first-read order: stored a, b, a becomes a, b.
      if (!exposures_->containsObject(name)) exposures_->addObject(name);
    }
  }
}

Id KORUExtensionsExperimentSession::readExperimentValueForKey(std::string_view name, bool shouldExpose) {
  platform::MutexLock lock(lock_);
  auto key = platform::str(std::string(name));
  // Exposure is recorded before the lookup, so a name with no cached value is marked too. A name
  // already listed causes no further write.
  if (shouldExpose && !exposures_->containsObject(key)) {
    exposures_->addObject(key);
    if (userDefaults_) userDefaults_->setObject(exposures_->copy(), KORUExtensionsExperimentExposuresKey(userId_));
  }
  return cache_->objectForKey(key);
}

bool KORUExtensionsExperimentSession::shouldLogExposureForKey(std::string_view name) const {
  platform::MutexLock lock(lock_);
  return exposures_->containsObject(platform::str(std::string(name)));
}

void KORUExtensionsExperimentSession::persistValue(const Id& value, std::string_view name) {
  platform::MutexLock lock(lock_);
  cache_->setObject(value, platform::str(std::string(name)));
}

void KORUExtensionsExperimentSession::persistStringForKey(
    std::string_view name, bool shouldExpose, const std::function<Ref<platform::String>(bool)>& exposureHandler) {
  platform::MutexLock lock(lock_);
  // The handler runs with the lock held, so other threads using this session wait for it. When it
  // returns null, an earlier cached value stays in place.
  auto value = exposureHandler(shouldExpose && shouldLogExposureForKey(name));
  // A handler that answers nothing leaves nothing cached (a dictionary holds no nil).
  if (value) persistValue(value, name);
}

void KORUExtensionsExperimentSession::persistBooleanForKey(std::string_view name, bool shouldExpose,
                                                           const std::function<bool(bool)>& exposureHandler) {
  platform::MutexLock lock(lock_);
  // The lock is taken again inside both helpers, which the recursive mutex allows; holding it here
  // keeps the exposure check and the cache update one step.
  persistValue(platform::boolean(exposureHandler(shouldExpose && shouldLogExposureForKey(name))), name);
}

void KORUExtensionsExperimentSession::persistInt64ForKey(std::string_view name, bool shouldExpose,
                                                         const std::function<long long(bool)>& exposureHandler) {
  platform::MutexLock lock(lock_);
  persistValue(platform::num(exposureHandler(shouldExpose && shouldLogExposureForKey(name))), name);
}

void KORUExtensionsExperimentSession::persistDoubleForKey(std::string_view name, bool shouldExpose,
                                                          const std::function<double(bool)>& exposureHandler) {
  platform::MutexLock lock(lock_);
  persistValue(platform::num(exposureHandler(shouldExpose && shouldLogExposureForKey(name))), name);
}

void KORUExtensionsExperimentSession::endExperimentAssignments() {
  platform::MutexLock lock(lock_);
  if (!userDefaults_) return;
  userDefaults_->setObject(cache_->copy(), KORUExtensionsExperimentCacheKey(userId_));
  // Since the names remain in memory, reading one of them again stores nothing; the next new name
  // writes the whole list back.
  userDefaults_->removeObjectForKey(KORUExtensionsExperimentExposuresKey(userId_));
}

// --- Readers --------------------------------------------------------------------------------------

Id KORUExtensionsExperimentReadValue(const std::shared_ptr<foundation::KVUserDefaultsInterface>& userDefaults,
                                     std::string_view name, const std::optional<std::string>& userId,
                                     KORUExpectedClass expectedClass, bool logExposure) {
  if (!userDefaults) return nullptr;
  auto& state = readerState();
  {
    platform::MutexLock lock(state.lock);
    if (userId) {
      auto found = state.sessions.find(*userId);
      if (found != state.sessions.end()) {
        // The session path applies the same class check as the per-key path, so a caller never
        // gets a value of a class it did not ask for.
        Id value = found->second->readExperimentValueForKey(name, true);
        // A session's answer is final: a missing value or one of the wrong class gives null
        // without trying the per-key entry, and the name is marked exposed whatever `logExposure`
        // says.
        return value && expectedClass && !expectedClass(value) ? nullptr : value;
      }
    }
    // Testing the name first stops the nested switch read from recursing further, and keeps a
    // direct read of the switch from using up the user's one try. Inserting the user first means
    // the try counts whatever the switch says.
    if (name != kKORUExtensionsExperimentSessionSwitch && userId && state.tried.insert(*userId).second) {
      // Re-enters the lock on this thread (the switch itself never creates a session).
      if (QMExperimentBoolValue(userDefaults, userId, kKORUExtensionsExperimentSessionSwitch, false)) {
        state.sessions.emplace(*userId, std::make_shared<KORUExtensionsExperimentSession>(userDefaults, userId));
      }
    }
  }
  // Reached without the lock. The read that has just created a session also ends here, so only the
  // next one is served from it.
  const std::string key = KORUExtensionsExperimentValueKey(name, userId);
  Id value = userDefaults->objectForKey(key);
  // Clearing a mismatched value before the next line keeps it from being marked as exposed.
  if (value && expectedClass && !expectedClass(value)) value = nullptr;
  if (logExposure && value) userDefaults->setBool(true, key + ".exposure");
  return value;
}

Ref<platform::Number> KORUExtensionsExperimentNumberValue(
    const std::shared_ptr<foundation::KVUserDefaultsInterface>& userDefaults, std::string_view name,
    const std::optional<std::string>& userId, bool logExposure) {
  return cast<platform::Number>(KORUExtensionsExperimentReadValue(userDefaults, name, userId,
                                                                  &platform::isKind<platform::Number>, logExposure));
}

bool QMExperimentBoolValue(const std::shared_ptr<foundation::KVUserDefaultsInterface>& userDefaults,
                           const std::optional<std::string>& userId, std::string_view name, bool defaultValue) {
  // A stored false counts as found and wins over a default of true; the default applies only when
  // no number is there.
  auto number = KORUExtensionsExperimentNumberValue(userDefaults, name, userId, true);
  return number ? number->boolValue() : defaultValue;
}
