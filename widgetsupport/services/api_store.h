// The session's API store: what value objects and storable objects ask while they parse (two
// parsing switches and a third, each read once from the session's configuration) and the creator
// of a storable type, found by name in the program's registry (socket 523230685).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apimodels/api_store.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

class QMUserSession;
class QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES;

/// Signature of the functions of socket 523230685: the creator for the record's type, given the
/// store that asks (the creator of users is the user map of the store's session).
using QMStorableObjectCreatorFunction = std::shared_ptr<QMAPIStorableObjectCreating>(const QMAPIStore& store);

/// `QMAPIStore`, the session's store (the abstract store of apimodels/api_store.h has that name
/// here). Each flag is read on its first call and kept; without a launcher set every flag is off.
class QMSessionAPIStore final : public platform::Object,
                                public QMAPIStore,
                                public QMAPIStoreProviding {
 public:
  QMSessionAPIStore(std::shared_ptr<QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES> userSessionProvider,
                    std::shared_ptr<QMLauncherSet> launcherSet)
      : userSessionProvider_(std::move(userSessionProvider)), launcherSet_(std::move(launcherSet)) {}

  /// The store itself.
  [[nodiscard]] std::shared_ptr<QMAPIStore> APIStore() const override;
  [[nodiscard]] std::shared_ptr<QMLauncherSet> userLauncherSet() const override { return launcherSet_; }
  [[nodiscard]] bool shouldContinueOnNullableFieldErrors() const override;
  [[nodiscard]] bool shouldCacheFieldsInValueObjects() const override;
  [[nodiscard]] bool shouldSkipPrimitiveProtocolConformanceCheck() const;
  /// The creator of the registry record named exactly `typeName`, or null (no name, no record).
  [[nodiscard]] std::shared_ptr<QMAPIStorableObjectCreating> storableObjectCreatorWithTypeName(
      const char* typeName) override;

  [[nodiscard]] const std::shared_ptr<QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES>& userSessionProvider()
      const {
    return userSessionProvider_;
  }
  [[nodiscard]] std::string className() const override { return "QMAPIStore"; }

 private:
  bool cachedFlag(std::optional<bool>& cached, uint64_t specifier) const KV_REQUIRES(flagsMutex_);

  mutable platform::Mutex flagsMutex_;
  mutable std::optional<bool> cachedShouldContinueOnNullableFieldErrors_ KV_GUARDED_BY(flagsMutex_);
  mutable std::optional<bool> cachedShouldCacheFieldsInValueObjects_ KV_GUARDED_BY(flagsMutex_);
  mutable std::optional<bool> cachedShouldSkipPrimitiveProtocolConformanceCheck_ KV_GUARDED_BY(flagsMutex_);
  const std::shared_ptr<QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES> userSessionProvider_;
  const std::shared_ptr<QMLauncherSet> launcherSet_;
};

/// The session's API store (`APIStore`'s creator).
[[nodiscard]] std::shared_ptr<QMSessionAPIStore> QMSessionAPIStoreCreate(const std::shared_ptr<QMUserSession>& session);
