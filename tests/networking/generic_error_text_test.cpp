// The generic error text and its title: translated from the localisation bundle's language pack
// when it has them, else the English texts.
#include "networking/generic_error_text.h"

#include <gtest/gtest.h>

#include "localisation/i18n_context.h"
#include "localisation/languagepacks/language_pack.h"
#include "localisation/localization_bundles.h"
#include "platform/app/device.h"
#include "platform/app/temp_root.h"

namespace {

class GenericErrorTextTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    reset();
  }
  void TearDown() override {
    platform::Locale::setPreferredLanguages(std::nullopt);
    reset();
    TempRootTest::TearDown();
  }
  static void reset() {
    KORUI18NContext::resetForTesting();
    KVCoreLocaleResetLocalizationBundlesForTesting();
    KVBundledLanguagePackLoader::sharedInstance().resetForTesting();
  }
};

TEST_F(GenericErrorTextTest, EnglishWithoutTranslations) {
  platform::Locale::setPreferredLanguages(std::vector<std::string>{"fr"});
  EXPECT_EQ(QMGenericErrorText(), "We're sorry, but something went wrong. Please try again.");
  EXPECT_EQ(QMErrorTitleText(), "Error");
}

}  // namespace
