// A user session's Tessel consistency stack and the batch updater over it. Only the objects the
// session getters make are here, without behaviour; publishing through them is not part of this
// build yet.
#pragma once

#include <memory>
#include <string>

#include "platform/core/object.h"

class QMUserSession;

/// The session's consistency facade (`makeConsistencyStack`).
class QMTesselConsistency final : public platform::Object {
 public:
  [[nodiscard]] std::string className() const override { return "QMTesselConsistency"; }
};

/// `QMBatchTesselUpdater`, made with `initWithTesselConsistency:`.
class QMBatchTesselUpdater final : public platform::Object {
 public:
  explicit QMBatchTesselUpdater(std::shared_ptr<QMTesselConsistency> consistency)
      : consistency_(std::move(consistency)) {}
  [[nodiscard]] const std::shared_ptr<QMTesselConsistency>& tesselConsistency() const { return consistency_; }
  [[nodiscard]] std::string className() const override { return "QMBatchTesselUpdater"; }

 private:
  const std::shared_ptr<QMTesselConsistency> consistency_;
};

/// The session's `tesselConsistency`, made once per session.
[[nodiscard]] std::shared_ptr<QMTesselConsistency> QMUserSessionTesselConsistency(
    const std::shared_ptr<QMUserSession>& session);
/// The session's `batchTesselUpdater`, over its `tesselConsistency`.
[[nodiscard]] std::shared_ptr<QMBatchTesselUpdater> QMUserSessionBatchTesselUpdater(
    const std::shared_ptr<QMUserSession>& session);
