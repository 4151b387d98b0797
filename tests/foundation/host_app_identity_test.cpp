// Host-application kinds and app-group identifiers for each application the build ships in, and
// the app-group objects over the platform's container and user defaults.
#include "foundation/host_app_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/fresh_process_test.h"
#include "foundation/process_environment.h"
#include "platform/app/container.h"

namespace {

using namespace foundation;
using platform::dict;

// Matches leading components only, so "com.halvern.playground.lumora" is Playground although it
// ends in "lumora". An identifier that matches nothing, the empty one included, falls back to
// Corvane.
TEST(HostAppIdentity, KindsByBundleIdentifierPrefix) {
  struct Case {
    const char* identifier;
    long kind;
  };
  // Corvane is both a real match and the fallback, so a row expecting it does not by itself show
  // that a prefix matched. "com.dravik.lumoraextra" gets it because its third component differs
  // from "lumora" as a whole.
  const Case cases[] = {
      {"com.halvern.corvane", kQMBundleHostAppKindCorvane},
      {"com.halvern.inhouse.corvane.Pushmend", kQMBundleHostAppKindCorvane},
      {"com.dravik.lumora", kQMBundleHostAppKindLumora},
      {"com.dravik.lumora.Pushmend", kQMBundleHostAppKindLumora},
      {"com.halvern.tamsin.Glancewell", kQMBundleHostAppKindTamsin},
      {"com.halvern.orvish", kQMBundleHostAppKindOrvish},
      {"com.halvern.playground.lumora", kQMBundleHostAppKindPlayground},
      {"com.dravik.lumoraextra", kQMBundleHostAppKindCorvane},  // prefixes match whole components
      {"com.example.app", kQMBundleHostAppKindCorvane},
      {"", kQMBundleHostAppKindCorvane},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::hostAppKindForBundleIdentifier(c.identifier), c.kind) << c.identifier;
}

// At most one trailing component is dropped, and only when the extension flag is set: five
// components become four and four become three. An identifier of three components is returned
// whole even with the flag, so an application's own identifier survives.
TEST(HostAppIdentity, ContainingApplicationInsideExtensionsOnly) {
  EXPECT_EQ(detail::containingAppBundleIdentifier("com.dravik.lumora.Pushmend", true), "com.dravik.lumora");
  EXPECT_EQ(detail::containingAppBundleIdentifier("com.dravik.lumora.Pushmend", false), "com.dravik.lumora.Pushmend");
  EXPECT_EQ(detail::containingAppBundleIdentifier("com.dravik.lumora", true), "com.dravik.lumora");
  EXPECT_EQ(detail::containingAppBundleIdentifier("a.b.c.d.e", true), "a.b.c.d");
}

// The group depends on the identifier together with the three flags, so rows with the same
// identifier can expect different groups.
TEST(HostAppIdentity, AppGroupIdentifierForEachHostApplication) {
  struct Case {
    const char* name;
    const char* identifier;
    bool extension;
    bool appClip;
    bool variant;
    // An empty optional means the host has no app group at all, which is a different answer from a
    // group with an empty name.
    std::optional<std::string> group;
  };
  // The "studio" rows come in pairs that change one flag. "com.halvern.studio" has a group only
  // with the variant flag, and "com.halvern.studio.Pushmend" only as an extension. Kiosk stays
  // without a group even with both flags set. For an unlisted application the first three
  // components count, so "com.example.app.Share.Inner" gives "group.com.example.app", where
  // dropping a single component would have left "com.example.app.Share".
  const Case cases[] = {
      {"Lumora's Pushmend", "com.dravik.lumora.Pushmend", true, false, false, "group.com.dravik.lumora"},
      {"Lumora", "com.dravik.lumora", false, false, false, "group.com.dravik.lumora"},
      {"parent product", "com.halvern.corvane", false, false, false, "group.com.halvern.corvane"},
      {"Orvish's widget", "com.halvern.orvish.Glancewell", true, false, false, "group.com.halvern.orvish"},
      {"playground build", "com.halvern.playground.lumora.Pushmend", true, false, false,
       "group.com.halvern.playground"},
      {"Tamsin's explicit group", "com.halvern.tamsin.Pushmend", true, false, false, "group.com.halvern.tamsin.shared"},
      {"unlisted application", "com.example.app.Pushmend", true, false, false, "group.com.example.app"},
      {"deep identifier", "com.example.app.Share.Inner", true, false, false, "group.com.example.app"},
      {"app clip", "com.dravik.lumora.Clip", false, true, false, "group.com.dravik.lumora"},
      {"without group", "com.halvern.kiosk.Pushmend", true, false, true, std::nullopt},
      {"sibling in its app", "com.halvern.studio", false, false, false, std::nullopt},
      {"sibling's other extension", "com.halvern.studio.Glancewell", true, false, false, std::nullopt},
      {"sibling's Pushmend", "com.halvern.studio.Pushmend", true, false, false, "group.com.halvern.studio"},
      {"sibling's variant", "com.halvern.studio", false, false, true, "group.com.halvern.studio"},
      {"\"Pushmend\" outside an extension", "com.halvern.studio.Pushmend", false, false, false, std::nullopt},
      {"no identifier", "", true, false, false, std::nullopt},
  };
  // Rows are reported by name because some identifiers occur twice with different flags.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::appGroupIdentifierForHostApp(c.identifier, c.extension, c.appClip, c.variant), c.group)
        << c.name;
  }
}

// Lumora shares the halvern family group despite its "com.dravik" prefix, while in-house builds
// have a family group of their own. A "com.halvern" prefix is not enough: the playground build has
// no family group, and neither does an unlisted application.
TEST(HostAppIdentity, FamilyGroups) {
  EXPECT_EQ(detail::familyAppGroupIdentifierForBundleIdentifier("com.dravik.lumora.Pushmend"), "group.com.halvern.family");
  EXPECT_EQ(detail::familyAppGroupIdentifierForBundleIdentifier("com.halvern.inhouse.corvane"),
            "group.com.halvern.inhouse.family");
  EXPECT_EQ(detail::familyAppGroupIdentifierForBundleIdentifier("com.halvern.playground.lumora"), std::nullopt);
  EXPECT_EQ(detail::familyAppGroupIdentifierForBundleIdentifier("com.example.app"), std::nullopt);
}

using HostAppIdentityOnceTest = FreshProcessTest;

// Two lookups of "app" must give distinct group objects that still share one user-defaults object,
// so a value set through either is visible through both. The null checks stand first in the chain
// because `&&` then skips the member calls on a missing group.
TEST_F(HostAppIdentityOnceTest, AppGroupsOfLumorasPushmend) {
  // The kind and the group are kept for the life of the process, so the main bundle must be chosen
  // in a child before the first lookup. A failed expectation in the child would not reach the
  // parent. The checks are therefore gathered in `ok`, which finish() turns into the exit code.
  EXPECT_EXIT(
      {
        useMainBundle("Pushmend.appex", dict({{"CFBundleIdentifier", "com.dravik.lumora.Pushmend"}}));
        auto app = KORUAppGroupCreate("app");
        auto again = KORUAppGroupIdentifierForKey("app", false);
        auto family = KORUAppGroupCreate("developerAccount");
        bool ok = app && again && app != again && app->identifier() == "group.com.dravik.lumora" &&
                  app->containerPath() == platform::Container::rootPath() + "/Shared/AppGroup/group.com.dravik.lumora" &&
                  app->userDefaults()->suiteName() == "group.com.dravik.lumora" &&
                  app->userDefaults() == again->userDefaults() && family &&
                  family->identifier() == "group.com.halvern.family" &&
                  KORUAppGroupCreate("messagingStorage")->identifier() == "group.com.halvern.messaging" &&
                  !KORUAppGroupCreate("unknown") && QMBundleHostAppKind() == kQMBundleHostAppKindLumora &&
                  KORUContainingAppBundleIdentifier("com.dravik.lumora.Pushmend") == "com.dravik.lumora" &&
                  KORUContainingAppBundleIdentifier("com.dravik.lumora") == "com.dravik.lumora";
        // What the group object shares is written where the group's other programs read it.
        app->userDefaults()->setString("v", "k");
        ok = ok && platform::UserDefaults::suite("group.com.dravik.lumora")->stringForKey("k")->utf8() == "v";
        // Computed once: a later main bundle changes neither the kind nor the group.
        useMainBundle("Tamsin.app", dict({{"CFBundleIdentifier", "com.halvern.tamsin"}}));
        ok = ok && QMBundleHostAppKind() == kQMBundleHostAppKindLumora &&
             KORUAppGroupCreate("app")->identifier() == "group.com.dravik.lumora" &&
             KORUFamilyAppGroupIdentifier() == "group.com.halvern.family";
        finish(ok, "Lumora's Pushmend");
      },
      ::testing::ExitedWithCode(0), "");
}

// A host without its own group gets none for "app" and none for "developerAccount", yet "workApps"
// still exists, so a missing application group does not rule out every key.
TEST_F(HostAppIdentityOnceTest, NoGroupWithoutIdentifierOrContainer) {
  EXPECT_EXIT(
      {
        useMainBundle("Kiosk.app", dict({{"CFBundleIdentifier", "com.halvern.kiosk"}}));
        finish(!KORUAppGroupCreate("app") && !KORUAppGroupCreate("developerAccount") && KORUAppGroupCreate("workApps"),
               "kiosk");
      },
      ::testing::ExitedWithCode(0), "");
  // This needs a second child, since the first has already fixed its answers for Kiosk. Lumora
  // does have a group identifier, so a null result here can only come from the container directory
  // that cannot be made.
  EXPECT_EXIT(
      {
        // The container root cannot be created: a file stands where its directory would go.
        ASSERT_TRUE(platform::fs::writeFile(root_ + "/blocked", "x"));
        platform::Container::setRootPath(root_ + "/blocked/container");
        useMainBundle("Lumora.app", dict({{"CFBundleIdentifier", "com.dravik.lumora"}}));
        finish(!KORUAppGroupCreate("app"), "no container");
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
