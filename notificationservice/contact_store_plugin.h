// Whether the extension may read the person's contacts, asked through the plug-in registry:
// `QMCNContactStore` looks socket 0x4D8D8957 up and calls the plug-in it names, which answers
// with the platform's contacts authorization status. `QMCNContactStorePlugin` is that plug-in in
// Pushmend (function 136).
#pragma once

#include "platform/objects/object.h"

/// What a contact-store plug-in answers.
class QMCNContactStorePluginProviding {
 public:
  virtual ~QMCNContactStorePluginProviding() = default;
  /// The platform's `CNAuthorizationStatus` for the Contacts entity type (0 = contacts).
  [[nodiscard]] virtual long authorizationStatusForEntityType(long entityType) const = 0;
};

/// The plug-in value: no fields; answers `CNContactStore`'s status.
class QMCNContactStorePlugin final : public platform::Object, public QMCNContactStorePluginProviding {
 public:
  [[nodiscard]] long authorizationStatusForEntityType(long entityType) const override;
  [[nodiscard]] std::string className() const override { return "QMCNContactStorePlugin"; }
};

/// Function 136: a new plug-in value, boxed as an object.
[[nodiscard]] platform::Id QMCNContactStorePluginMake();

class QMCNContactStore {
 public:
  /// The contacts authorization status through the socket's plug-in. Ends the process when the
  /// socket has no record or its function cannot be resolved (Pushmend always has one); a plug-in
  /// that yields nothing, or something that is not a contact-store plug-in, also ends it, since
  /// there is no status to answer with.
  [[nodiscard]] static long contactsAuthorizationStatus();
};
