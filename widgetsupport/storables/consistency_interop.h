// `QMConsistencyInteropPublishToTessel`: the session's interop publisher. It holds nothing: the
// publishing it stands for goes through the session's consistency facade directly.
#pragma once

#include <memory>
#include <string>

#include "platform/objects/object.h"

class QMLauncherSet;
class QMUserSession;
class XQTesselGraphQLConsistency;

class QMConsistencyInteropPublishToTessel final : public platform::Object {
 public:
  /// `initWithTesselConsistency:launcher:`; both arguments are ignored.
  QMConsistencyInteropPublishToTessel(const std::shared_ptr<XQTesselGraphQLConsistency>& /*consistency*/,
                                      const std::shared_ptr<QMLauncherSet>& /*launcher*/) {}
  [[nodiscard]] std::string className() const override { return "QMConsistencyInteropPublishToTessel"; }
};

/// The session's interop publisher (`consistencyInteropPublishToTessel`'s creator).
[[nodiscard]] std::shared_ptr<QMConsistencyInteropPublishToTessel> QMConsistencyInteropPublishToTesselCreate(
    const std::shared_ptr<QMUserSession>& session);
