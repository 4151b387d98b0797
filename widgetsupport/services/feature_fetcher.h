// The session's feature fetcher: starts a consistency check of the server configurations at most
// once per refresh interval, and never while one is still running.
//
// A check counts as running from its start until the requester's completion, or until one
// refresh interval has passed since it started: a completion that never comes (a dropped
// request) therefore delays the next check by one interval at most instead of stopping every
// later one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/objects/object.h"

class KVTimeMachine;
class QMUserSession;

/// What carries out a consistency check; `completion` may be called on any thread, once.
class QMConsistencyCheckRequesting {
 public:
  virtual ~QMConsistencyCheckRequesting() = default;
  virtual void checkConsistencyForServerConfigs(const platform::Id& serverConfigs, const std::string& clientFlagsJSON,
                                                bool serverSideConfigRetrievalEnabled,
                                                const std::string& uniqueIdentifier,
                                                std::function<void()> completion) = 0;
};

class QMFeatureFetcher final : public platform::Object {
 public:
  /// The server configurations for a client-flags JSON text.
  using ServerConfigsBlock = std::function<platform::Id(const std::string& clientFlagsJSON)>;

  /// `initWithUniqueIdentifier:fetchClock:`.
  QMFeatureFetcher(std::string uniqueIdentifier, std::shared_ptr<KVTimeMachine> fetchClock)
      : uniqueIdentifier_(std::move(uniqueIdentifier)), fetchClock_(std::move(fetchClock)) {}

  /// Starts a check through `requester` unless one started less than `refreshIntervalSecs` ago
  /// or one is running; `isRealtimeSubscriptionEnabled` is not used.
  void checkConsistencyIfNecessary(const ServerConfigsBlock& serverConfigs, const std::string& clientFlagsJSON,
                                   const std::shared_ptr<QMConsistencyCheckRequesting>& requester,
                                   double refreshIntervalSecs, bool serverSideConfigRetrievalEnabled,
                                   bool isRealtimeSubscriptionEnabled);

  [[nodiscard]] const std::string& uniqueIdentifier() const { return uniqueIdentifier_; }
  [[nodiscard]] bool isCheckingConsistency() const { return checkingConsistency_.load(); }
  [[nodiscard]] std::string className() const override { return "QMFeatureFetcher"; }

 private:
  const std::string uniqueIdentifier_;
  const std::shared_ptr<KVTimeMachine> fetchClock_;
  std::atomic<double> lastConsistencyCheckTimeSecs_{0};
  std::atomic<bool> checkingConsistency_{false};
};

/// The session's feature fetcher (`featureFetching`'s creator): the session user's pk and the
/// shared fetch clock.
[[nodiscard]] std::shared_ptr<QMFeatureFetcher> QMFeatureFetcherCreate(const std::shared_ptr<QMUserSession>& session);
