// Preferred languages, the localisation a bundle shows for them, and its strings tables in the
// three file forms; moving items.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/app/device.h"
#include "platform/formats/property_list.h"
#include "temp_root.h"

namespace platform {
namespace {

using Strings = std::vector<std::string>;

TEST(Locale, PreferredLanguagesFromTheEnvironment) {
  const char* saved = std::getenv(Locale::kPreferredLanguagesEnvironmentVariable);
  // Copied because a later setenv may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv(Locale::kPreferredLanguagesEnvironmentVariable, " pt_BR, ,en ,zh-Hant", 1);
  // Entries are trimmed, blank ones are dropped and underscores become hyphens, so " pt_BR" reads
  // as "pt-BR" and the order is kept.
  EXPECT_EQ(Locale::preferredLanguages(), (Strings{"pt-BR", "en", "zh-Hant"}));
  ::setenv(Locale::kPreferredLanguagesEnvironmentVariable, ",", 1);
  // A lone comma names no language, so the list falls back to the locale set here.
  Locale::setCurrentLocaleIdentifier("de_AT");
  EXPECT_EQ(Locale::preferredLanguages(), Strings{"de"});  // the current locale's language
  // The override wins over both the variable, still ",", and the current locale.
  Locale::setPreferredLanguages(Strings{"ja"});
  EXPECT_EQ(Locale::preferredLanguages(), Strings{"ja"});
  // Both overrides outlive the test unless they are cleared with nullopt.
  Locale::setPreferredLanguages(std::nullopt);
  Locale::setCurrentLocaleIdentifier(std::nullopt);
  if (saved) ::setenv(Locale::kPreferredLanguagesEnvironmentVariable, keep.c_str(), 1);
  else ::unsetenv(Locale::kPreferredLanguagesEnvironmentVariable);
}

// Gives each test an app folder under the temporary root. Tests may set preferred languages
// without clearing them, since TearDown does that.
class BundleLocalizationTest : public testing::TempRootTest {
 protected:
  void TearDown() override {
    Locale::setPreferredLanguages(std::nullopt);
    TempRootTest::TearDown();
  }
  std::string app() const { return root_ + "/Test.app"; }
  // Creates the parent folders first, so a test can name a nested path directly. A failed ASSERT
  // here leaves only this helper, and the calling test goes on.
  void file(const std::string& relative, std::string_view bytes) {
    ASSERT_TRUE(fs::createDirectory(fs::deletingLastPathComponent(app() + "/" + relative)));
    ASSERT_TRUE(fs::writeFile(app() + "/" + relative, bytes));
  }
};

TEST_F(BundleLocalizationTest, PreferredLocalizations) {
  // The bundle is looked up anew for each check, as folders, languages and Info.plist change
  // between them.
  auto bundle = [&] { return Bundle::bundleWithPath(app()); };
  // With no .lproj folder there is nothing to show, and the list is empty.
  EXPECT_EQ(bundle()->preferredLocalizations(), Strings{});
  for (const char* id : {"de", "en", "pt", "pt-BR", "zh-Hant"}) ASSERT_TRUE(fs::createDirectory(app() + "/" + id + ".lproj"));
  struct Case {
    Strings preferred;
    const char* shown;
  } cases[] = {
      {{"pt-BR"}, "pt-BR"}, {{"pt-PT"}, "pt"},  {{"zh-Hant-TW"}, "zh-Hant"}, {{"fr", "de-CH"}, "de"},
      {{"fr"}, "en"},       {{"ptx"}, "en"},
  };
  // A tag without an exact folder loses its last part: "pt-PT" finds "pt" and "zh-Hant-TW" finds
  // "zh-Hant". If that fails the next preference is tried, so "fr" then "de-CH" gives "de". "ptx"
  // must not match "pt", since whole parts are compared, not letters; like "fr" alone it ends at
  // "en".
  for (const Case& c : cases) {
    Locale::setPreferredLanguages(c.preferred);
    EXPECT_EQ(bundle()->preferredLocalizations(), Strings{c.shown}) << c.preferred.front();
  }
  file("Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleDevelopmentRegion</key>"
                     "<string>de</string></dict></plist>");
  // The same "fr" that gave "en" above now gives "de", because Info.plist names a development
  // region.
  Locale::setPreferredLanguages(Strings{"fr"});
  EXPECT_EQ(bundle()->preferredLocalizations(), Strings{"de"});
}

TEST_F(BundleLocalizationTest, StringsTablesInEveryForm) {
  Locale::setPreferredLanguages(Strings{"fr"});
  // One table holds both comment styles, escapes, a repeated key and an entry whose string never
  // ends. The broken entry comes last, so the lookups below show that those before it are kept.
  file("fr.lproj/Localizable.strings",
       "// comment\n/* block\n comment */ \"plain\" = \"texte\";\n"
       "\"escaped\" = \"a \\\"b\\\" \\\\ \\n\\u00e9\";\n\"twice\" = \"1\"; \"twice\" = \"2\";\n"
       "\"broken\" = \"no end");
  auto bundle = Bundle::bundleWithPath(app());
  EXPECT_EQ(bundle->localizedStringForKey("plain"), "texte");
  EXPECT_EQ(bundle->localizedStringForKey("escaped"), "a \"b\" \\ \n\xC3\xA9");
  // The later of two equal keys wins.
  EXPECT_EQ(bundle->localizedStringForKey("twice"), "2");
  // An entry without an end yields no value, so the caller's fallback is returned; without a
  // fallback, as in the next check, the key itself is.
  EXPECT_EQ(bundle->localizedStringForKey("broken", "fallback"), "fallback");
  EXPECT_EQ(bundle->localizedStringForKey("missing"), "missing");

  // The number under "n" is there to show that a value that is not a string counts as missing.
  auto table = dict({{"k", "xml"}, {"n", 1}});
  auto xml = PropertyListSerialization::dataWithPropertyList(table, PropertyListSerialization::Format::XML);
  auto binary = PropertyListSerialization::dataWithPropertyList(dict({{"k", "binary"}}),
                                                                PropertyListSerialization::Format::Binary);
  ASSERT_TRUE(xml && binary);
  // These tables are written after the bundle object was made, but before the first lookup that
  // names them.
  file("fr.lproj/Xml.strings", std::string(xml->bytes().begin(), xml->bytes().end()));
  file("fr.lproj/Bin.strings", std::string(binary->bytes().begin(), binary->bytes().end()));
  EXPECT_EQ(bundle->localizedStringForKey("k", "", "Xml"), "xml");
  EXPECT_EQ(bundle->localizedStringForKey("n", "v", "Xml"), "v");  // not text
  EXPECT_EQ(bundle->localizedStringForKey("k", "", "Bin"), "binary");
  // Unlocalised tables answer when the localisation has none.
  file("Other.strings", "\"k\" = \"base\";");
  EXPECT_EQ(bundle->localizedStringForKey("k", "", "Other"), "base");
}

TEST_F(BundleLocalizationTest, MoveItemNeverReplacesAnExistingTarget) {
  file("a/x", "1");
  file("b/y", "2");
  // The target folder exists, so the move is refused and the source must still be in place
  // afterwards.
  EXPECT_FALSE(fs::moveItem(app() + "/a", app() + "/b"));
  EXPECT_TRUE(fs::fileExists(app() + "/a/x"));
  // With a free target the folder moves along with its contents.
  EXPECT_TRUE(fs::moveItem(app() + "/a", app() + "/c"));
  EXPECT_EQ(fs::readFile(app() + "/c/x", {.maxBytes = 1 << 30}), "1");
  EXPECT_FALSE(fs::moveItem(app() + "/missing", app() + "/d"));
}

}  // namespace
}  // namespace platform
