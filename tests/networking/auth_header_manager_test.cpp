// The session's auth-header manager: one per session, over stores shared per device session.
#include "networking/auth_header_manager.h"

#include <gtest/gtest.h>

#include "foundation/host_app_identity.h"
#include "platform/core/temp_root.h"
#include "session/scoped_objects.h"

namespace {

class AuthHeaderManagerTest : public platform::testing::TempRootTest {
 protected:
  static std::shared_ptr<QMUserSession> session(const std::string& pk, std::shared_ptr<QMDeviceSession> device) {
    return QMUserSession::make(std::make_shared<QMUser>(pk), 0, std::move(device));
  }
};

TEST_F(AuthHeaderManagerTest, ServiceNamesFollowTheHostAppKind) {
  const std::pair<long, std::string> cases[] = {
      {foundation::kQMBundleHostAppKindCorvane, "com.halvern.corvane.users.authheaders"},
      {foundation::kQMBundleHostAppKindLumora, "com.dravik.lumora.users.authheaders"},
      {foundation::kQMBundleHostAppKindPlayground, "com.halvern.playground.users.authheaders"},
      {99, "com.halvern.corvane.users.authheaders"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(QMUserScopedServiceName(kind, "authheaders"), name) << kind;
}

TEST_F(AuthHeaderManagerTest, SessionsOfOneDeviceShareItsStores) {
  auto device = QMDeviceSession::make();
  auto first = session("1", device);
  auto manager = QMUserSessionAuthHeaderManager(first);
  ASSERT_TRUE(manager);
  EXPECT_EQ(QMUserSessionAuthHeaderManager(first), manager);
  EXPECT_EQ(manager->userPK(), "1");
  ASSERT_TRUE(manager->authHeaderStore());
  ASSERT_TRUE(manager->loggingClaimStore());
  EXPECT_EQ(manager->authHeaderStore()->storeName(), "authheaders");
  EXPECT_EQ(manager->loggingClaimStore()->storeName(), "loggingclaims");
  EXPECT_EQ(manager->authHeaderStore()->keychainKey(),
            QMUserScopedServiceName(foundation::QMBundleHostAppKind(), "authheaders"));

  auto second = QMUserSessionAuthHeaderManager(session("2", device));
  EXPECT_NE(second, manager);
  EXPECT_EQ(second->authHeaderStore(), manager->authHeaderStore());
  EXPECT_EQ(second->loggingClaimStore(), manager->loggingClaimStore());
}

TEST_F(AuthHeaderManagerTest, WithoutADeviceSessionThereAreNoStores) {
  auto manager = QMUserSessionAuthHeaderManager(session("1", nullptr));
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->authHeaderStore());
  EXPECT_FALSE(manager->loggingClaimStore());
}

}  // namespace
