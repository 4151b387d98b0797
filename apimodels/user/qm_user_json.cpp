// A user from a server dictionary through the session's user store; contract in qm_user.h.
#include "apimodels/user/qm_user.h"

#include "apimodels/api_store.h"

std::shared_ptr<QMUser> QMUser::valueWithJSONDictionary(const platform::Id& json,
                                                        const std::shared_ptr<QMAPIStoreProviding>& objectMaps,
                                                        platform::Ref<platform::Error>* /*error*/) {
  const auto store = objectMaps ? objectMaps->APIStore() : nullptr;
  const auto creator = store ? store->storableObjectCreatorWithTypeName("QMAPIUserDict") : nullptr;
  // The user store decides whether the dictionary updates a user it holds or makes a new one.
  return creator ? std::dynamic_pointer_cast<QMUser>(creator->objectWithDict(json)) : nullptr;
}
