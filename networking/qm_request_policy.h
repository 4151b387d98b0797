// Request policies: how a request is run (time-out, type and behaviour, which set its queue
// priority, and flags carried for the layers above). Immutable once built, except the three
// setters; built with QMRequestPolicyBuilder.
#pragma once

#include <memory>
#include <string>

#include "platform/objects/object.h"

/// The cache policy a request carries (no component here acts on it).
class QMCachePolicy {
 public:
  virtual ~QMCachePolicy() = default;
};
/// Hears of merged requests (carried only).
class QMRequestMergingObserver {
 public:
  virtual ~QMRequestMergingObserver() = default;
};

// Holds one field set plus two flags kept outside it. The flags can't be passed to the
// constructor, so whoever builds a policy must apply them afterwards through their setters, as
// QMRequestPolicyBuilder::policy() does.
class QMRequestPolicy final : public platform::Object {
 public:
  // The plain data a policy is constructed from, also used by the builder as its working state. A
  // default-constructed set has a time-out of 0; the builder's first constructor replaces that
  // with 10 or 30 seconds.
  struct Fields {
    double timeoutInterval = 0;
    uint64_t requestType = 0;
    // 0 counts as on screen in QMRequestQueuePriority and every other value as off screen, so a
    // field set left at its default is ranked as on screen.
    uint64_t behavior = 0;
    // The builder has no setter for this or for privilege, offProcessKey, requestAnalytics and
    // isAppStartCritical. Through a builder they can only come from the policy it was made from;
    // otherwise they must be set in a Fields passed straight to the constructor.
    uint64_t retryPolicy = 0;
    uint64_t privilege = 0;
    std::shared_ptr<QMCachePolicy> cachePolicy;
    platform::Ref<platform::String> offProcessKey;
    platform::Ref<platform::String> surface;
    platform::Ref<platform::Dictionary> requestAnalytics;
    platform::Ref<platform::String> mediaId;
    platform::Ref<platform::String> requestMergeIdentifier;
    // Weak, so a policy doesn't keep its observer alive.
    std::weak_ptr<QMRequestMergingObserver> mergeObserver;
    bool shouldIgnoreAPIHostOverrides = false;
    bool isAppStartCritical = false;
    bool isNavCritical = false;
    bool isQueued = false;
    bool disableRedirects = false;
    bool isPlaying = false;
    bool useSafeStack_DO_NOT_USE = false;
  };
  /// Every field but `isSponsored` and `isSurfaceDeallocated`, which start false.
  explicit QMRequestPolicy(Fields fields) : fields_(std::move(fields)) {}

  // Constant: no field stands behind it, so neither the builder nor a setter can change it.
  [[nodiscard]] double cacheExpirationAdjustment() const { return 0; }
  [[nodiscard]] bool shouldIgnoreAPIHostOverrides() const { return fields_.shouldIgnoreAPIHostOverrides; }
  [[nodiscard]] bool isSponsored() const { return isSponsored_; }
  [[nodiscard]] bool isAppStartCritical() const { return fields_.isAppStartCritical; }
  [[nodiscard]] bool isNavCritical() const { return fields_.isNavCritical; }
  [[nodiscard]] bool isQueued() const { return fields_.isQueued; }
  [[nodiscard]] bool isSurfaceDeallocated() const { return isSurfaceDeallocated_; }
  [[nodiscard]] bool disableRedirects() const { return fields_.disableRedirects; }
  [[nodiscard]] bool isPlaying() const { return fields_.isPlaying; }
  [[nodiscard]] bool useSafeStack_DO_NOT_USE() const { return fields_.useSafeStack_DO_NOT_USE; }
  [[nodiscard]] double timeoutInterval() const { return fields_.timeoutInterval; }
  [[nodiscard]] uint64_t requestType() const { return fields_.requestType; }
  [[nodiscard]] uint64_t behavior() const { return fields_.behavior; }
  [[nodiscard]] uint64_t privilege() const { return fields_.privilege; }
  [[nodiscard]] uint64_t retryPolicy() const { return fields_.retryPolicy; }
  [[nodiscard]] const std::shared_ptr<QMCachePolicy>& cachePolicy() const { return fields_.cachePolicy; }
  [[nodiscard]] const platform::Ref<platform::String>& surface() const { return fields_.surface; }
  [[nodiscard]] const platform::Ref<platform::Dictionary>& requestAnalytics() const { return fields_.requestAnalytics; }
  [[nodiscard]] const platform::Ref<platform::String>& mediaId() const { return fields_.mediaId; }
  [[nodiscard]] const platform::Ref<platform::String>& offProcessKey() const { return fields_.offProcessKey; }
  [[nodiscard]] const platform::Ref<platform::String>& requestMergeIdentifier() const {
    return fields_.requestMergeIdentifier;
  }
  // Gives a strong reference, or null when no observer was set or it has since been destroyed.
  // Keep the result for as long as the observer is used.
  [[nodiscard]] std::shared_ptr<QMRequestMergingObserver> mergeObserver() const { return fields_.mergeObserver.lock(); }
  // A reference into this policy, valid only while the policy lives, and it shows later changes to
  // the time-out and playing state. It lacks the sponsored and surface flags, so copying a policy
  // means reading those two separately.
  [[nodiscard]] const Fields& fields() const { return fields_; }

  // These setters change the policy in place. Because copy() returns the same object, a change
  // made through one holder is seen by every other holder, including those that asked for a copy.
  void setTimeoutInterval(double seconds) { fields_.timeoutInterval = seconds; }
  void setIsSponsored(bool value) { isSponsored_ = value; }
  void setIsPlaying(bool value) { fields_.isPlaying = value; }
  void setIsSurfaceDeallocated(bool value) { isSurfaceDeallocated_ = value; }

  /// Copying gives the same policy.
  [[nodiscard]] platform::Id copy() const override { return self(); }
  [[nodiscard]] std::string className() const override { return "QMRequestPolicy"; }

 private:
  Fields fields_;
  bool isSponsored_ = false;
  bool isSurfaceDeallocated_ = false;
};

// Collects fields through chained setters and then makes policies with policy(). Start from a
// type, behaviour and surface, or from an existing policy to vary it; the source is only read. The
// builder stays usable afterwards, so one can produce several policies that differ by a setter or
// two.
class QMRequestPolicyBuilder {
 public:
  /// Ignores API host overrides; 30 s time-out under the test environment, else 10 s.
  QMRequestPolicyBuilder(uint64_t requestType, uint64_t requestBehavior, platform::Ref<platform::String> surface);
  /// Copies a policy's fields except `shouldIgnoreAPIHostOverrides` (false), the merge
  /// identifier and the merge observer.
  explicit QMRequestPolicyBuilder(const QMRequestPolicy& policy);

  QMRequestPolicyBuilder& setTimeoutInterval(double seconds) { return set(fields_.timeoutInterval, seconds); }
  QMRequestPolicyBuilder& setRequestType(uint64_t value) { return set(fields_.requestType, value); }
  QMRequestPolicyBuilder& setBehavior(uint64_t value) { return set(fields_.behavior, value); }
  QMRequestPolicyBuilder& setCachePolicy(std::shared_ptr<QMCachePolicy> value) { return set(fields_.cachePolicy, value); }
  QMRequestPolicyBuilder& setSurface(platform::Ref<platform::String> value) { return set(fields_.surface, value); }
  QMRequestPolicyBuilder& setMediaId(platform::Ref<platform::String> value) { return set(fields_.mediaId, value); }
  QMRequestPolicyBuilder& setIsSponsored(bool value) { return set(isSponsored_, value); }
  QMRequestPolicyBuilder& setIsNavCritical(bool value) { return set(fields_.isNavCritical, value); }
  QMRequestPolicyBuilder& setIsQueued(bool value) { return set(fields_.isQueued, value); }
  QMRequestPolicyBuilder& setIsSurfaceDeallocated(bool value) { return set(isSurfaceDeallocated_, value); }
  QMRequestPolicyBuilder& setDisableRedirects(bool value) { return set(fields_.disableRedirects, value); }
  QMRequestPolicyBuilder& setUseSafeStack_DO_NOT_USE(bool value) { return set(fields_.useSafeStack_DO_NOT_USE, value); }
  QMRequestPolicyBuilder& setIsPlaying(bool value) { return set(fields_.isPlaying, value); }

  /// A new policy on every call.
  [[nodiscard]] platform::Ref<QMRequestPolicy> policy() const;

 private:
  // Shared body of the setters: assigns and returns the builder so that calls chain. T and V are
  // separate because the field and the argument can differ in value category. The setters pass
  // their parameter by name, so V is an lvalue reference and the value is copied into the field,
  // not moved.
  template <typename T, typename V>
  QMRequestPolicyBuilder& set(T& field, V&& value) {
    field = std::forward<V>(value);
    return *this;
  }
  // Kept separate from the two flags below for the same reason as in the policy: the flags are not
  // part of Fields and are applied after construction.
  QMRequestPolicy::Fields fields_;
  bool isSponsored_ = false;
  bool isSurfaceDeallocated_ = false;
};

/// Indexes into the priority list 8, 4, 0, -4, -8 by screen state and kind of request.
struct QMRequestPrioritizationStrategy {
  // A smaller index means a higher priority: the default 1 on screen gives 4, and 3 off screen
  // gives -4. Keep values within 0 to 4, since others give priority 0. Request type 1 uses the
  // on-screen API index less one.
  int onscreenAPIPriority = 1, onscreenImagePriority = 1, onscreenVideoPriority = 1, onscreenVideoCoverImagePriority = 1;
  int offscreenAPIPriority = 3, offscreenImagePriority = 3, offscreenVideoPriority = 3,
      offscreenVideoCoverImagePriority = 3;
};

/// The operation-queue priority of a request of `requestType` and `behavior` (0 = on screen).
[[nodiscard]] int QMRequestQueuePriority(uint64_t requestType, uint64_t behavior,
                                         const QMRequestPrioritizationStrategy& strategy = {});
