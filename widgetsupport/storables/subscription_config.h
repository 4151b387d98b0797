// The subscription configuration of the storable objects the user map vends: the session's
// consistency facade and batch updater, and eight switches, which the user map reads from the
// session's configuration when it is made (widgetsupport/services/user_map.h).
#pragma once

#include <memory>
#include <string>

#include "graphqlmodel/storable/storable_object.h"
#include "platform/objects/object.h"

/// `QMAPIStorableSubscriptionConfig`: read-only once made.
class QMAPIStorableSubscriptionConfig final : public platform::Object,
                                              public QMAPIStorableSubscriptionConfiguration {
 public:
  // Every switch starts off, so a caller sets just those it wants. Setting them by name matters:
  // all are bools, so values given by position in the wrong order would still compile. For
  // example, `Switches{false, true}` turns on `resetOnConversionPublish` alone.
  struct Switches {
    bool ensurePublishAfterConversion = false;
    bool resetOnConversionPublish = false;
    bool mergeConversionTreeWithReadCache = false;
    bool mergeFragmentTreeWithSquashedState = false;
    bool sanitizeFragmentTreeBeforeConversion = false;
    bool setUpEagerMapFromInitialTree = false;
    bool enableTrackAnyUpdates = false;
    bool batchUpdateWithCriticalPublish = false;
  };

  // Delegates with every switch off. A default argument `Switches()` on the other constructor is
  // no substitute: it would need the nested struct's member initialisers before the enclosing
  // class is complete, which common compilers reject.
  QMAPIStorableSubscriptionConfig(std::shared_ptr<XQTesselGraphQLConsistency> consistency,
                                  std::shared_ptr<QMBatchTesselUpdater> batchUpdater)
      : QMAPIStorableSubscriptionConfig(std::move(consistency), std::move(batchUpdater), Switches()) {}
  // The switches are taken by value, so changing the caller's struct later has no effect on this
  // object.
  QMAPIStorableSubscriptionConfig(std::shared_ptr<XQTesselGraphQLConsistency> consistency,
                                  std::shared_ptr<QMBatchTesselUpdater> batchUpdater, Switches switches)
      : consistency_(std::move(consistency)), batchUpdater_(std::move(batchUpdater)), switches_(switches) {}

  // The caller gets its own shared reference; the result is null if the object was built with
  // null, as nothing here checks.
  [[nodiscard]] std::shared_ptr<XQTesselGraphQLConsistency> tesselConsistency() const override { return consistency_; }
  [[nodiscard]] std::shared_ptr<QMBatchTesselUpdater> batchUpdater() const override { return batchUpdater_; }
  [[nodiscard]] bool ensurePublishAfterConversion() const override { return switches_.ensurePublishAfterConversion; }
  [[nodiscard]] bool resetOnConversionPublish() const override { return switches_.resetOnConversionPublish; }
  [[nodiscard]] bool mergeConversionTreeWithReadCache() const override {
    return switches_.mergeConversionTreeWithReadCache;
  }
  [[nodiscard]] bool mergeFragmentTreeWithSquashedState() const override {
    return switches_.mergeFragmentTreeWithSquashedState;
  }
  [[nodiscard]] bool sanitizeFragmentTreeBeforeConversion() const override {
    return switches_.sanitizeFragmentTreeBeforeConversion;
  }
  [[nodiscard]] bool setUpEagerMapFromInitialTree() const override { return switches_.setUpEagerMapFromInitialTree; }
  [[nodiscard]] bool enableTrackAnyUpdates() const override { return switches_.enableTrackAnyUpdates; }
  // This reports the switch alone and does not look at whether a batch updater is present.
  [[nodiscard]] bool batchUpdateWithCriticalPublish() const override {
    return switches_.batchUpdateWithCriticalPublish;
  }
  [[nodiscard]] std::string className() const override { return "QMAPIStorableSubscriptionConfig"; }

 private:
  // These strong references keep the facade and the updater alive for as long as any holder keeps
  // this configuration.
  const std::shared_ptr<XQTesselGraphQLConsistency> consistency_;
  const std::shared_ptr<QMBatchTesselUpdater> batchUpdater_;
  // Being const, the members are fixed at construction, so the getters read them without a lock.
  const Switches switches_;
};
