// The feature fetcher's consistency check; contract in feature_fetcher.h.
#include "widgetsupport/services/feature_fetcher.h"

#include "foundation/time_machine.h"
#include "session/scoped_objects.h"

void QMFeatureFetcher::checkConsistencyIfNecessary(const ServerConfigsBlock& serverConfigs,
                                                   const std::string& clientFlagsJSON,
                                                   const std::shared_ptr<QMConsistencyCheckRequesting>& requester,
                                                   double refreshIntervalSecs, bool serverSideConfigRetrievalEnabled,
                                                   bool /*isRealtimeSubscriptionEnabled*/) {
  const double now = fetchClock_ ? fetchClock_->currentUnixTime() : 0;
  double last = lastConsistencyCheckTimeSecs_.load();
  // Within the interval of the last start nothing starts, whether that check has finished or
  // not. Past it, a check still marked running has lost its completion and counts as finished.
  if (now - last < refreshIntervalSecs) return;
  // Of concurrent callers past the interval, the one that moves the start time starts the check.
  if (!lastConsistencyCheckTimeSecs_.compare_exchange_strong(last, now)) return;
  checkingConsistency_.store(true);
  const platform::Id configs = serverConfigs ? serverConfigs(clientFlagsJSON) : nullptr;
  if (!requester) {
    checkingConsistency_.store(false);
    return;
  }
  requester->checkConsistencyForServerConfigs(configs, clientFlagsJSON, serverSideConfigRetrievalEnabled,
                                              uniqueIdentifier_,
                                              [weak = std::weak_ptr<QMFeatureFetcher>(std::static_pointer_cast<QMFeatureFetcher>(self()))] {
                                                if (auto fetcher = weak.lock()) fetcher->checkingConsistency_.store(false);
                                              });
}

std::shared_ptr<QMFeatureFetcher> QMFeatureFetcherCreate(const std::shared_ptr<QMUserSession>& session) {
  return std::make_shared<QMFeatureFetcher>(session->pk(), KVTimeMachine::sharedInstance());
}
