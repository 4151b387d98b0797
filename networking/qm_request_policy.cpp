/*
 * Builds request policies from loose fields or from an existing policy, and turns a request's type
 * and behaviour into a queue priority. Both constructors fill the builder's field set, policy()
 * copies that set into a fresh object, and the priority function stands apart, working from its
 * arguments alone.
 */
#include "networking/qm_request_policy.h"

#include "foundation/process_environment.h"

QMRequestPolicyBuilder::QMRequestPolicyBuilder(uint64_t requestType, uint64_t requestBehavior,
                                               platform::Ref<platform::String> surface) {
  fields_.requestType = requestType;
  fields_.behavior = requestBehavior;
  fields_.surface = std::move(surface);
  fields_.shouldIgnoreAPIHostOverrides = true;
  fields_.timeoutInterval = foundation::KVIsRunningTests() ? 30 : 10;
}

QMRequestPolicyBuilder::QMRequestPolicyBuilder(const QMRequestPolicy& policy) {
  const QMRequestPolicy::Fields& from = policy.fields();
  fields_.timeoutInterval = from.timeoutInterval;
  fields_.requestType = from.requestType;
  fields_.behavior = from.behavior;
  fields_.retryPolicy = from.retryPolicy;
  fields_.privilege = from.privilege;
  fields_.cachePolicy = from.cachePolicy;
  fields_.offProcessKey = from.offProcessKey;
  fields_.surface = from.surface;
  fields_.mediaId = from.mediaId;
  // The new builder gets its own mutable dictionary, so entries added there don't reach the source
  // policy. A null dictionary stays null.
  if (from.requestAnalytics) {
    fields_.requestAnalytics = std::static_pointer_cast<platform::Dictionary>(from.requestAnalytics->mutableCopy());
  }
  fields_.isAppStartCritical = from.isAppStartCritical;
  fields_.isNavCritical = from.isNavCritical;
  fields_.isQueued = from.isQueued;
  fields_.disableRedirects = from.disableRedirects;
  fields_.isPlaying = from.isPlaying;
  fields_.useSafeStack_DO_NOT_USE = from.useSafeStack_DO_NOT_USE;
  isSponsored_ = policy.isSponsored();
  isSurfaceDeallocated_ = policy.isSurfaceDeallocated();
}

platform::Ref<QMRequestPolicy> QMRequestPolicyBuilder::policy() const {
  // The fields are copied, so later builder setters leave this policy alone, but policies from one
  // builder share the objects behind its references.
  auto policy = std::make_shared<QMRequestPolicy>(fields_);
  if (isSponsored_) policy->setIsSponsored(true);
  if (isSurfaceDeallocated_) policy->setIsSurfaceDeallocated(true);
  return policy;
}

int QMRequestQueuePriority(uint64_t requestType, uint64_t behavior, const QMRequestPrioritizationStrategy& strategy) {
  static constexpr int kPriorities[] = {8, 4, 0, -4, -8};
  // An index outside 0 to 4 gives 0, the same as the middle entry, instead of reading past the
  // array.
  const auto at = [](int index) { return index >= 0 && index <= 4 ? kPriorities[index] : 0; };
  const bool onscreen = behavior == 0;
  switch (requestType) {
    case 0: return at(onscreen ? strategy.onscreenAPIPriority : strategy.offscreenAPIPriority);
    // One step ahead of type 0 on screen: default index 1 - 1 = 0 gives 8, against 4. Off screen
    // both give -4.
    case 1: return at(onscreen ? strategy.onscreenAPIPriority - 1 : strategy.offscreenAPIPriority);
    case 2: return at(onscreen ? strategy.onscreenVideoPriority : strategy.offscreenVideoPriority);
    case 3: return at(onscreen ? strategy.onscreenImagePriority : strategy.offscreenImagePriority);
    case 4:
    // Fixed values from here to type 6; the strategy has no say in them.
    case 5: return onscreen ? 0 : -8;
    case 6: return onscreen ? 4 : -8;
    case 7: return at(onscreen ? strategy.onscreenVideoCoverImagePriority : strategy.offscreenVideoCoverImagePriority);
    default: return 0;
  }
}
