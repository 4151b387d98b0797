// A fresh base user over the apimodel tool's API store (whose creators make storable users and
// upcoming events for list elements), and literals for dictionaries.
#pragma once

#include <memory>
#include <string>

#include "apimodels/user/qm_base_user.h"
#include "apimodels/user/qm_user.h"
#include "platform/formats/json.h"
#include "tools/apimodel/value_json.h"

namespace apimodels_user_test {

inline std::shared_ptr<QMBaseUser> freshUser(const std::string& pk = "12") {
  static const auto store = std::make_shared<ApimodelStore>();
  auto user = std::make_shared<QMBaseUser>(pk);
  user->setQMAPIStoreProvidingOnce(store);
  return user;
}

// A fresh user model over the same store.
inline std::shared_ptr<QMUser> freshModel(const std::string& pk = "12") {
  static const auto store = std::make_shared<ApimodelStore>();
  auto user = QMUser::make(pk);
  user->setQMAPIStoreProvidingOnce(store);
  return user;
}

// A dictionary from JSON text.
inline platform::Ref<platform::Dictionary> json(const std::string& text) {
  return platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(text));
}

// The field table's row for `key`; null when there is none.
inline const QMBaseUserField* fieldForKey(std::string_view key) { return QMBaseUserFieldForKey(key); }

}  // namespace apimodels_user_test
