// Plug-ins of the API-model tests' registry (apimodels_test.manifest): two configuration-object
// factories that record their arguments, and a provider object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/objects/object.h"
#include "rezadivuzizu/api.h"

namespace apimodels_test {

// What a factory was called with. The factories also take a logger, which has no member here;
// factory stays 0 until one of them sets it.
struct FactoryCall {
  int factory = 0;  // 1 for socket 0x7E23DFC5's, 2 for 0x75515291's
  std::string userID;
  std::string appDeviceID;
  // Optional, so an absent ID stays distinct from an empty one.
  std::optional<std::string> familyDeviceID;
  int32_t unitType = 0;
  platform::Id provider;
};
// Has no value while no call is recorded. It returns a reference, so copy the record to keep it
// across another factory call.
[[nodiscard]] const std::optional<FactoryCall>& lastFactoryCall();

}  // namespace apimodels_test

// Both factories have the same signature, so FactoryCall::factory is what tells a test which one
// was picked.
std::shared_ptr<KVRezadiVuzizuAPI> apimodelsTestFirstFactory(const std::string& userID, const std::string& appDeviceID,
                                                             const std::optional<std::string>& familyDeviceID,
                                                             int32_t unitType, const platform::Id& logger,
                                                             const platform::Id& provider);
std::shared_ptr<KVRezadiVuzizuAPI> apimodelsTestSecondFactory(const std::string& userID, const std::string& appDeviceID,
                                                              const std::optional<std::string>& familyDeviceID,
                                                              int32_t unitType, const platform::Id& logger,
                                                              const platform::Id& provider);
platform::Id apimodelsTestProvider();
