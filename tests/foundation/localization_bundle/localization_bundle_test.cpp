#include <gtest/gtest.h>

#include <string>

#include "foundation/bundle_helpers.h"
#include "foundation/localization_bundle/localization_bundle_test_plugins.h"
#include "platform/app/containing_app_bundle.h"
#include "platform/app/temp_root.h"

namespace foundation {
namespace {

namespace fs = platform::fs;

class LocalizationBundleTest : public platform::testing::TempRootTest {
 protected:
  // A bundle directory with one ".lproj" per language.
  std::string makeBundle(const std::string& path, std::initializer_list<const char*> languages) {
    EXPECT_TRUE(fs::createDirectory(path));
    for (const char* language : languages) EXPECT_TRUE(fs::createDirectory(path + "/" + language + ".lproj"));
    return path;
  }
  void TearDown() override {
    localization_bundle_test::gPluginBundle = nullptr;
    TempRootTest::TearDown();
  }
};

TEST_F(LocalizationBundleTest, ContainingAppIsTheNearestEnclosingApp) {
  std::string app = makeBundle(root_ + "/Lumora.app", {});
  std::string extension = makeBundle(app + "/PlugIns/Pushmend.appex", {});
  platform::Bundle::setMainBundlePath(extension);
  ASSERT_TRUE(platform::containingAppBundle());
  EXPECT_EQ(platform::containingAppBundle()->bundlePath(), app);

  platform::Bundle::setMainBundlePath(app);
  EXPECT_EQ(platform::containingAppBundle()->bundlePath(), app);

  platform::Bundle::setMainBundlePath(makeBundle(root_ + "/tool", {}));
  EXPECT_EQ(platform::containingAppBundle(), nullptr);
}

TEST_F(LocalizationBundleTest, ChoosesByNumberOfLocalizations) {
  std::string app = makeBundle(root_ + "/Lumora.app", {"en", "fr", "de"});
  std::string extension = app + "/PlugIns/Pushmend.appex";
  auto bundlePath = [] { return QMLocalizationResourceBundle()->bundlePath(); };

  // An extension with at most one localisation reads the application's.
  platform::Bundle::setMainBundlePath(makeBundle(extension, {"en"}));
  EXPECT_EQ(bundlePath(), app);

  // A plug-in bundle wins with at least as many localisations, and only then.
  localization_bundle_test::gPluginBundle = platform::Bundle::bundleWithPath(makeBundle(root_ + "/P.bundle", {"en", "fr", "es"}));
  EXPECT_EQ(bundlePath(), root_ + "/P.bundle");
  localization_bundle_test::gPluginBundle = platform::Bundle::bundleWithPath(makeBundle(root_ + "/Q.bundle", {"en", "fr"}));
  EXPECT_EQ(bundlePath(), app);
  localization_bundle_test::gPluginBundle = nullptr;

  // With two localisations of its own the extension keeps its own bundle.
  makeBundle(extension, {"en", "it"});
  platform::Bundle::setMainBundlePath(extension);
  EXPECT_EQ(bundlePath(), extension);

  // Outside an application the main bundle is used.
  std::string tool = makeBundle(root_ + "/tool", {});
  platform::Bundle::setMainBundlePath(tool);
  EXPECT_EQ(bundlePath(), tool);
}

}  // namespace
}  // namespace foundation
