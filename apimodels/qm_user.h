// What sessions, session data and requests hold of a user: an account identified by its primary
// key. The user model itself (`QMUser`, apimodels/user/qm_user.h) is a storable record of the model
// layer, which sits above sessions; sessions therefore hold users through this interface, and the
// users they hold are `QMUser` objects (decoded from archives by "pk", made by the user model).
#pragma once

#include <string>

/// `QMUserProviding`. Implementations are `platform::Object`s held by shared_ptr; two users are
/// equal when their keys are.
class QMUserProviding {
 public:
  virtual ~QMUserProviding() = default;
  /// The user id.
  [[nodiscard]] virtual std::string pk() const = 0;
  /// The profile picture's URL text as the user model derives it; "" without one (as for every
  /// user decoded from session data, which archives the key alone).
  [[nodiscard]] virtual std::string profilePicURLText() const = 0;
};
