// Analytics session ids. Two providers answer `sessionId`:
// - `QMAnalyticsSessionIdProvider`: a fresh UUID per foreground period, per object;
// - `QMAnalyticsSessionIdProvider_FoA`: one process-wide id "UFS-<base UUID>-<n>", where the base
//   is made once per process and n counts the ids made; a new id is recorded in the reliability
//   values and crash annotations ("session_id"), handed to the crash-annotation listeners and
//   kept in the standard defaults as "kKVPreviousAppSessionID" for the next process.
// The shared provider (registry functions 123 and 125, socket 0x31D752CC) is the FoA one when the
// RezadiVuzizu boolean 0x00810257000412DC says so, else the per-foreground one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/notification_center.h"

/// What callers of the shared provider use.
class QMAnalyticsSessionIdProviding {
 public:
  virtual ~QMAnalyticsSessionIdProviding() = default;
  [[nodiscard]] virtual std::string sessionId() = 0;
};

/// A fresh UUID string per renewal: at creation and on every return to the foreground.
class QMAnalyticsSessionIdProvider final : public QMAnalyticsSessionIdProviding,
                                           public std::enable_shared_from_this<QMAnalyticsSessionIdProvider> {
 public:
  /// Renewed once, and registered for "UIApplicationWillEnterForegroundNotification".
  [[nodiscard]] static std::shared_ptr<QMAnalyticsSessionIdProvider> make();
  ~QMAnalyticsSessionIdProvider() override;

  [[nodiscard]] std::string sessionId() override;
  /// -1 after every renewal; nothing else changes it.
  [[nodiscard]] int64_t sequence();
  /// A new UUID, sequence -1.
  void updateSessionId();
  void applicationWillEnterForegroundListener() { updateSessionId(); }

 private:
  QMAnalyticsSessionIdProvider() = default;
  platform::Mutex lock_;
  std::string sessionId_ KV_GUARDED_BY(lock_);
  int64_t seq_ KV_GUARDED_BY(lock_) = -1;
  platform::NotificationToken foreground_;
};

/// The state of the FoA ids: base id, counter, current and previous id, under one mutex. The
/// process has one (`shared`); tests make their own over a defaults domain of their choice.
class QMAnalyticsFoASessionIds {
 public:
  /// Over `defaults`; null means the standard defaults, looked up at each use.
  explicit QMAnalyticsFoASessionIds(platform::Ref<platform::UserDefaults> defaults = nullptr);
  [[nodiscard]] static QMAnalyticsFoASessionIds& shared();

  /// The current id, made when there is none: counter + 1, "UFS-<base>-<counter>". The previous
  /// id is loaded once from "kKVPreviousAppSessionID" before the first id replaces it there. A new
  /// id goes, after the mutex is released, to `KVReliabilityWriteSharedValue("session_id", id)`,
  /// to the crash-annotation listeners as ("session_id", id, 0) when this process lets them hear
  /// it, and to the defaults under "kKVPreviousAppSessionID".
  [[nodiscard]] std::string sessionId();
  /// The counter value of the current id (its last "-" component); 0 before the first id.
  [[nodiscard]] int64_t sequence();
  /// With a current id: it becomes the previous one and the next request makes a new id; then
  /// "KVAppSessionIDDidChangeNotification" is announced (socket 0x6C5699FF's function, else a post
  /// on the default centre). Without one: nothing.
  void renew();
  [[nodiscard]] std::optional<std::string> previousSessionId();
  /// The base UUID (empty before the first id).
  [[nodiscard]] std::string baseId();

 private:
  platform::Ref<platform::UserDefaults> defaults() const;

  platform::Ref<platform::UserDefaults> defaults_;
  platform::Mutex mutex_;
  std::string base_ KV_GUARDED_BY(mutex_);
  uint32_t counter_ KV_GUARDED_BY(mutex_) = 0;
  std::optional<std::string> current_ KV_GUARDED_BY(mutex_);
  std::optional<std::string> previous_ KV_GUARDED_BY(mutex_);
  bool previousLoaded_ KV_GUARDED_BY(mutex_) = false;
};

/// The FoA provider object: every instance works on the same process-wide state.
class QMAnalyticsSessionIdProvider_FoA final
    : public QMAnalyticsSessionIdProviding,
      public std::enable_shared_from_this<QMAnalyticsSessionIdProvider_FoA> {
 public:
  /// Renews the state once and registers for "UIApplicationWillEnterForegroundNotification".
  [[nodiscard]] static std::shared_ptr<QMAnalyticsSessionIdProvider_FoA> make(
      QMAnalyticsFoASessionIds& state = QMAnalyticsFoASessionIds::shared());
  ~QMAnalyticsSessionIdProvider_FoA() override;

  [[nodiscard]] std::string sessionId() override { return state_.sessionId(); }
  [[nodiscard]] int64_t sequence() { return state_.sequence(); }
  void updateSessionId() { state_.renew(); }
  void incrementSequence() { state_.renew(); }
  void applicationWillEnterForegroundListener() { state_.renew(); }

 private:
  explicit QMAnalyticsSessionIdProvider_FoA(QMAnalyticsFoASessionIds& state) : state_(state) {}
  QMAnalyticsFoASessionIds& state_;
  platform::NotificationToken foreground_;
};

/// The RezadiVuzizu boolean that picks the FoA provider for the shared one (default NO).
inline constexpr uint64_t kQMAnalyticsSessionIdFoASpecifier = 0x00810257000412DCull;

/// The shared provider, made on first use; never null.
[[nodiscard]] std::shared_ptr<QMAnalyticsSessionIdProviding> QMAnalyticsSharedSessionIdProvider();
/// Registry function 123: makes sure the shared provider exists.
void KVAnalyticsSessionIdProviderEnsureShared();
/// Registry function 125: the shared provider's `sessionId`.
[[nodiscard]] std::string KVAnalyticsSharedSessionId();
