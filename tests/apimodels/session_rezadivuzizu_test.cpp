// The configuration-object factory with plug-ins in both factory sockets: the first socket's
// plug-in makes the object from the caller's arguments.
#include "apimodels/session_rezadivuzizu.h"

#include <gtest/gtest.h>

#include "apimodels/apimodels_test_plugins.h"
#include "rezadivuzizu/empty_impl.h"

namespace {

// Holds the last object the first plug-in returned, so the test can check by pointer that the
// caller receives that very object and not another of the same class.
std::shared_ptr<KVRezadiVuzizuEmptyImpl> firstMade;
platform::Id providerMade;
// Empty until a plug-in runs. Each call replaces the whole record, so it describes just the latest
// call.
std::optional<apimodels_test::FactoryCall> call;

}  // namespace

namespace apimodels_test {
const std::optional<FactoryCall>& lastFactoryCall() { return call; }
}  // namespace apimodels_test

std::shared_ptr<KVRezadiVuzizuAPI> apimodelsTestFirstFactory(const std::string& userID, const std::string& appDeviceID,
                                                             const std::optional<std::string>& familyDeviceID,
                                                             int32_t unitType, const platform::Id&,
                                                             const platform::Id& provider) {
  // The leading 1 marks which plug-in ran. The unnamed fifth argument is left out of the record.
  call = apimodels_test::FactoryCall{1, userID, appDeviceID, familyDeviceID, unitType, provider};
  firstMade = std::make_shared<KVRezadiVuzizuEmptyImpl>();
  return firstMade;
}

std::shared_ptr<KVRezadiVuzizuAPI> apimodelsTestSecondFactory(const std::string& userID, const std::string& appDeviceID,
                                                              const std::optional<std::string>& familyDeviceID,
                                                              int32_t unitType, const platform::Id&,
                                                              const platform::Id& provider) {
  // Marked 2, and firstMade stays untouched, so a call routed here would fail both the identity
  // check and the factory number check in the test.
  call = apimodels_test::FactoryCall{2, userID, appDeviceID, familyDeviceID, unitType, provider};
  return std::make_shared<KVRezadiVuzizuEmptyImpl>();
}

platform::Id apimodelsTestProvider() {
  // Built on first use and then kept, so separate calls return the same object and can be
  // compared.
  if (!providerMade) providerMade = platform::str("provider");
  return providerMade;
}

namespace {

TEST(SessionRezadiVuzizuTest, TheFirstFactorySocketsPluginMakesTheObject) {
  auto provider = QMCallSocketFirstPlugin();
  EXPECT_EQ(provider, apimodelsTestProvider());
  auto made = QMMakeSessionRezadiVuzizu("42", "APP-ID", std::string(), 2, QMSharedDeferredAnalyticsLogger(), provider);
  EXPECT_EQ(made, firstMade);
  const auto& recorded = apimodels_test::lastFactoryCall();
  // Stops the test before the optional is dereferenced if no plug-in ran.
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->factory, 1);
  EXPECT_EQ(recorded->userID, "42");
  EXPECT_EQ(recorded->appDeviceID, "APP-ID");
  // An optional without a value never equals a string, so this also shows that the argument
  // arrived as a present value.
  EXPECT_EQ(recorded->familyDeviceID, std::string());
  EXPECT_EQ(recorded->unitType, 2);
  EXPECT_EQ(recorded->provider, provider);
  // The logger passed above comes from this same call, which yields nothing here.
  EXPECT_FALSE(QMSharedDeferredAnalyticsLogger());
}

}  // namespace
