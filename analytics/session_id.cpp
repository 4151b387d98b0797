// Analytics session id providers; contracts in the header.
#include "analytics/session_id.h"

#include <charconv>
#include <cstdio>

#include "analytics/crash_annotation_broadcaster.h"
#include "analytics/reliability_store.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/application.h"
#include "platform/objects/uuid.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/startup_configs.h"

namespace {

constexpr const char* kPreviousSessionIDKey = "kKVPreviousAppSessionID";
constexpr const char* kSessionIDDidChange = "KVAppSessionIDDidChangeNotification";

/// Signature of socket 0x6C5699FF's function: announces a notification by name.
using KVAnalyticsAnnounceFunction = void(const std::string& name);

// The function of the first socket record takes the announcement alone; the post on the default
// centre happens just when there is no record or its function is -1.
void announceSessionIdChange() {
  auto records = socketRecords<FunctionRecord>(0x6C5699FF);
  if (!records.empty() && records.front().function != -1) {
    XPluginsInvokeFunctionIndex<KVAnalyticsAnnounceFunction>(records.front().function,
                                                             std::string(kSessionIDDidChange));
    return;
  }
  platform::NotificationCenter::defaultCenter().post(kSessionIDDidChange);
}

// Calls `listener` on the object, as long as it lives, at every return to the foreground.
template <class T>
platform::NotificationToken observeForeground(const std::shared_ptr<T>& object, void (T::*listener)()) {
  // The callback holds a weak reference because a strong one would keep the object alive through
  // the notification centre, and the destructor that removes the observer would then never run.
  std::weak_ptr<T> weak = object;
  return platform::NotificationCenter::defaultCenter().addObserver(
      platform::UIApplicationWillEnterForegroundNotification, nullptr, nullptr,
      [weak, listener](const platform::Notification&) {
        if (auto self = weak.lock()) ((*self).*listener)();
      });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Per-foreground provider

std::shared_ptr<QMAnalyticsSessionIdProvider> QMAnalyticsSessionIdProvider::make() {
  // The constructor is private, so `new` is used here. Registration needs an existing `shared_ptr`
  // and therefore cannot move into the constructor.
  std::shared_ptr<QMAnalyticsSessionIdProvider> provider(new QMAnalyticsSessionIdProvider());
  // The first UUID is set before the object is registered or handed out, so no caller reads an
  // empty id.
  provider->updateSessionId();
  provider->foreground_ =
      observeForeground(provider, &QMAnalyticsSessionIdProvider::applicationWillEnterForegroundListener);
  return provider;
}

QMAnalyticsSessionIdProvider::~QMAnalyticsSessionIdProvider() {
  platform::NotificationCenter::defaultCenter().removeObserver(foreground_);
}

std::string QMAnalyticsSessionIdProvider::sessionId() {
  platform::MutexLock lock(lock_);
  return sessionId_;
}

int64_t QMAnalyticsSessionIdProvider::sequence() {
  platform::MutexLock lock(lock_);
  return seq_;
}

void QMAnalyticsSessionIdProvider::updateSessionId() {
  platform::MutexLock lock(lock_);
  // Id and sequence change under one lock, but their getters lock separately: a renewal may fall
  // between two calls, so their answers need not belong together.
  sessionId_ = platform::newUUIDString();
  seq_ = -1;
}

// ---------------------------------------------------------------------------------------------
// Process-wide FoA ids

QMAnalyticsFoASessionIds::QMAnalyticsFoASessionIds(platform::Ref<platform::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

QMAnalyticsFoASessionIds& QMAnalyticsFoASessionIds::shared() {
  // The object is never deleted, so code that still runs while the process exits can use it.
  static auto* state = new QMAnalyticsFoASessionIds();
  return *state;
}

platform::Ref<platform::UserDefaults> QMAnalyticsFoASessionIds::defaults() const {
  return defaults_ ? defaults_ : platform::UserDefaults::standard();
}

std::string QMAnalyticsFoASessionIds::sessionId() {
  std::string id;
  bool made = false;
  {
    // Checking and making happen under one lock, so threads that ask at the same time get the same
    // id and just one of them sees `made` as true.
    platform::MutexLock lock(mutex_);
    // The base survives `renew`; only the counter moves. With base B the first id is "UFS-B-1",
    // and the first request after a renewal gives "UFS-B-2".
    if (base_.empty()) base_ = platform::newUUIDString();
    if (!current_) {
      ++counter_;
      // The largest 32-bit counter, 4294967295, needs ten digits and the terminator, which fits.
      char number[16];
      std::snprintf(number, sizeof number, "%u", counter_);
      current_ = "UFS-" + base_ + "-" + number;
      // The stored value must be read before the new id overwrites it further down. The flag keeps
      // a later pass from reading back an id that this process wrote.
      if (!previous_ && !previousLoaded_) {
        previousLoaded_ = true;
        if (auto stored = defaults()->stringForKey(kPreviousSessionIDKey)) previous_ = stored->utf8();
      }
      made = true;
    }
    id = *current_;
  }
  // Publishing happens after the mutex is released, so a listener may ask for the id again without
  // deadlock. It runs once per id, in the thread that made it.
  if (made) {
    (void)KVReliabilityWriteSharedValue("session_id", platform::str(id));
    KVCrashAnnotationBroadcastIfAllowed("session_id", id, 0);
    defaults()->setString(id, kPreviousSessionIDKey);
  }
  return id;
}

// This goes through `sessionId()`, so it makes and publishes an id when there is none: on fresh
// state the answer is 1.
int64_t QMAnalyticsFoASessionIds::sequence() {
  const std::string id = sessionId();
  // The base UUID has hyphens of its own, so the search starts from the end: "UFS-B-12" gives
  // "12".
  const std::string last = id.substr(id.rfind('-') + 1);
  int64_t value = 0;
  (void)std::from_chars(last.data(), last.data() + last.size(), value);
  return value;
}

void QMAnalyticsFoASessionIds::renew() {
  {
    platform::MutexLock lock(mutex_);
    // Renewals with no request in between use up one number at most, and a renewal before the
    // first id announces nothing.
    if (!current_) return;
    previous_ = std::move(current_);
    previousLoaded_ = true;
    // A moved-from optional still counts as holding a value, so without this reset the next
    // request would answer a moved-from string.
    current_.reset();
  }
  announceSessionIdChange();
}

std::optional<std::string> QMAnalyticsFoASessionIds::previousSessionId() {
  platform::MutexLock lock(mutex_);
  // This never reads the defaults: until `sessionId()` has loaded the stored id, or a renewal has
  // set one, the answer is empty.
  return previous_;
}

std::string QMAnalyticsFoASessionIds::baseId() {
  platform::MutexLock lock(mutex_);
  return base_;
}

std::shared_ptr<QMAnalyticsSessionIdProvider_FoA> QMAnalyticsSessionIdProvider_FoA::make(
    QMAnalyticsFoASessionIds& state) {
  std::shared_ptr<QMAnalyticsSessionIdProvider_FoA> provider(new QMAnalyticsSessionIdProvider_FoA(state));
  // The state may be shared, so making another provider over it ends the id that is current at
  // that moment.
  provider->updateSessionId();
  provider->foreground_ =
      observeForeground(provider, &QMAnalyticsSessionIdProvider_FoA::applicationWillEnterForegroundListener);
  return provider;
}

QMAnalyticsSessionIdProvider_FoA::~QMAnalyticsSessionIdProvider_FoA() {
  platform::NotificationCenter::defaultCenter().removeObserver(foreground_);
}

// ---------------------------------------------------------------------------------------------
// Shared provider

std::shared_ptr<QMAnalyticsSessionIdProviding> QMAnalyticsSharedSessionIdProvider() {
  // The choice is made on the first call and kept for the life of the process; a later change of
  // the boolean has no effect.
  static const auto* provider = new std::shared_ptr<QMAnalyticsSessionIdProviding>(
      [] () -> std::shared_ptr<QMAnalyticsSessionIdProviding> {
        if (KVRezadiVuzizuStartupConfigs::getInstance()->getBool(mc_bool_param_t{kQMAnalyticsSessionIdFoASpecifier}, false)) {
          return QMAnalyticsSessionIdProvider_FoA::make();
        }
        return QMAnalyticsSessionIdProvider::make();
      }());
  return *provider;
}

void KVAnalyticsSessionIdProviderEnsureShared() { (void)QMAnalyticsSharedSessionIdProvider(); }

std::string KVAnalyticsSharedSessionId() { return QMAnalyticsSharedSessionIdProvider()->sessionId(); }
