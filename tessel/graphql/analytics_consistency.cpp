// Consistency markers (analytics_consistency.h).
#include "tessel/graphql/analytics_consistency.h"

#include <limits>
#include <utility>

namespace tessel::graphql {

using halvern::perflogger::MRKAnnotations;

// Hands out keys downwards from the largest int32: 2147483647 first, then 2147483646. fetch_sub
// returns the value before the subtraction, so concurrent callers get different keys.
int32_t nextConsistencyMarkerInstanceKey() {
  // Shared by every subscriber of the process, which log from their own executors at once.
  static std::atomic<int32_t> counter{std::numeric_limits<int32_t>::max()};
  return counter.fetch_sub(1);
}

// Cuts at the parenthesis before looking for the colon, so a colon among the arguments is not
// taken for an alias separator: "a:name(id:1)" becomes "a:name", then "name". The result views the
// input text.
std::string_view fieldPartOfFieldName(std::string_view name) {
  const std::string_view head = name.substr(0, name.find('('));
  const std::size_t colon = head.find(':');
  return colon == std::string_view::npos ? head : head.substr(colon + 1);
}

void logSubscription(halvern::perflogger::MRKBase* logger, const std::string& tag, const std::string& module) {
  if (logger == nullptr) return;
  MRKAnnotations annotations;
  annotations.emplace_back("gql_subscriber_tag", tag);
  annotations.emplace_back("is_tessel", true);
  if (!module.empty()) annotations.emplace_back("current_module", module);
  logger->markerPointWithAnnotations(kSubscriptionPointMarkerId, "gql_subscription", std::move(annotations), 7, 2, 0,
                                     -1);
}

// Logs the subscription point at once, before the inner service is called, because wrap is
// evaluated as one of that call's arguments.
CallbacksPtr AnalyticsConsistencyService::wrap(CallbacksPtr callbacks, const SubscriptionParameters& parameters) {
  std::string tag = "ClientSubscribe: " + parameters.name;
  logSubscription(logger_, tag, parameters.sourceModule);
  // The tag is moved only now, after logSubscription has read it; the callbacks keep it to
  // annotate later updates.
  return std::make_shared<AnalyticsConsistencyCallbacks>(std::move(callbacks), logger_, markerId_, std::move(tag));
}

TokenPtr AnalyticsConsistencyService::subscribe(TreePtr tree, ProviderPtr provider,
                                                const SubscriptionParameters& parameters, CallbacksPtr callbacks,
                                                ExecutorPtr executor) {
  return inner_->subscribe(std::move(tree), std::move(provider), parameters, wrap(std::move(callbacks), parameters),
                           std::move(executor));
}

TokenPtr AnalyticsConsistencyService::subscribe(NodeKey root, consistency::LayeredService::StoreFactory factory,
                                                QueryVariablesPtr variables, ProviderPtr provider,
                                                const SubscriptionParameters& parameters, CallbacksPtr callbacks,
                                                ExecutorPtr executor) {
  return inner_->subscribe(root, std::move(factory), std::move(variables), std::move(provider), parameters,
                           wrap(std::move(callbacks), parameters), std::move(executor));
}

void AnalyticsConsistencyCallbacks::onUpdate(std::shared_ptr<Tree> tree, const Summary& status) {
  // Updates from other sources, or without a logger, skip the marker but are still delivered
  // below.
  if (status.source == Summary::kSourceConsistency && logger_ != nullptr) {
    // The key ties the calls below to one marker instance, keeping overlapping updates under the
    // same marker id apart. It is used up even when the start is refused.
    const int32_t instanceKey = nextConsistencyMarkerInstanceKey();
    if (logger_->markerStartWithAutoEnd(markerId_, 0, instanceKey, -1)) {
      logger_->markerAnnotate(markerId_, "subscriber_tag", subscriberTag_, instanceKey);
      logger_->markerAnnotate(markerId_, "source", status.sourceName, instanceKey);
      logger_->markerAnnotate(markerId_, "first_updated_field_name",
                              std::string(fieldPartOfFieldName(status.firstUpdatedFieldName)), instanceKey);
      logger_->markerAnnotate(markerId_, "is_tessel", true, instanceKey);
      if (!status.sourceModule.empty()) {
        logger_->markerAnnotate(markerId_, "source_module", status.sourceModule, instanceKey);
      }
      // Ends before the inner callback runs, so the marker does not include the time the
      // subscriber spends on the update.
      logger_->markerEnd(markerId_, 2, instanceKey, -1);
    }
  }
  if (inner_) inner_->onUpdate(std::move(tree), status);
}

// Errors are passed on without any marker.
void AnalyticsConsistencyCallbacks::onError(const Error& error, const Summary& status) {
  if (inner_) inner_->onError(error, status);
}

}  // namespace tessel::graphql
