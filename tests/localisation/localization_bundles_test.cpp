// Localisation bundles: which ".lproj" serves a context, the per-process cache, and the expansion
// of compressed bundles into Documents/locales/<version>/ (made frames: raw and RLE blocks).
#include "localisation/localization_bundles.h"

#include <gtest/gtest.h>

#include "localisation/i18n_context.h"
#include "localisation_test_plugins.h"
#include "platform/app/container_folders.h"
#include "platform/app/device.h"
#include "platform/app/temp_root.h"

namespace fs = platform::fs;

namespace {

// Builds Zstandard frames by hand, so the tests control every byte of a compressed bundle file,
// then checks bundle choice and expansion against real folders under a temporary root. The fixture
// creates ".lproj" folders in Test.app, asks for a bundle by context or by identifier, and
// compares the path that comes back. Preferred languages, the i18n context, the bundle cache and
// the trace list outlive a single test, so SetUp resets them all. Within a test, the cache must be
// reset before a folder added later can be seen.
void putLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A Zstandard frame with one raw block holding `content` (below 128 KiB).
std::string rawFrame(const std::string& content) {
  std::string out;
  putLE(out, 0xFD2FB528, 4);
  out.push_back(static_cast<char>(0xA0));  // single segment, 4-byte content size
  putLE(out, content.size(), 4);
  // A block header is three little-endian bytes: bit 0 marks the last block, bits 1 and 2 give the
  // type (0 for raw) and the size starts at bit 3. Ten bytes of content give 1 | 10 << 3 = 81.
  putLE(out, 1u | (static_cast<uint32_t>(content.size()) << 3), 3);  // last, raw
  return out + content;
}

// A frame of `blocks` RLE blocks of 128 KiB zero bytes each: a few bytes that inflate hugely.
std::string rleFrame(size_t blocks) {
  std::string out;
  putLE(out, 0xFD2FB528, 4);
  out.push_back(0);     // no content size, window descriptor follows
  // The upper five bits hold the exponent: 0x38 >> 3 = 7, and 2^(10 + 7) is 131072. A block may
  // not be larger than the window, so each block below fills it exactly.
  out.push_back(0x38);  // 128 KiB window
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t last = i + 1 == blocks ? 1 : 0;
    // Type 1 is RLE, and the size field counts the bytes after inflation. Only the single byte to
    // repeat follows, so a block takes 4 bytes and the frame 6 + 4 * blocks.
    putLE(out, last | (1u << 1) | (131072u << 3), 3);
    out.push_back(0);
  }
  return out;
}

class LocalizationBundlesTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    platform::Locale::setPreferredLanguages(std::vector<std::string>{"en"});
    KORUI18NContext::resetForTesting();
    KVCoreLocaleResetLocalizationBundlesForTesting();
    std::lock_guard lock(localisation_test::traceMutex());
    localisation_test::traceEvents().clear();
  }
  void TearDown() override {
    // Undoes the process-wide overrides, so that suites running later in this process do not
    // inherit them.
    platform::Locale::setPreferredLanguages(std::nullopt);
    KORUI18NContext::resetForTesting();
    KVCoreLocaleResetLocalizationBundlesForTesting();
    TempRootTest::TearDown();
  }
  std::string app() const { return root_ + "/Test.app"; }
  void lproj(const std::string& id, const std::map<std::string, std::string>& files = {}) {
    // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test runs
    // on.
    ASSERT_TRUE(fs::createDirectory(app() + "/" + id + ".lproj"));
    for (const auto& [name, bytes] : files) ASSERT_TRUE(fs::writeFile(app() + "/" + id + ".lproj/" + name, bytes));
  }
  // The chosen bundle's path relative to the root, and the matched identifier.
  std::pair<std::string, std::string> choose(const char* language, const char* region) {
    // The cases without a bundle expect an empty identifier, so this start value shows whether the
    // lookup wrote its out-parameter even when it found nothing.
    std::string matched = "unset";
    auto bundle = KVCoreLocaleGetLocalizationBundleFromBundleGivenI18NContext(
        platform::Bundle::mainBundle(), KORUI18NContext::make(language, std::nullopt, region ? std::optional<std::string>(region) : std::nullopt),
        &matched);
    if (!bundle) return {"(none)", matched};
    std::string path = bundle->bundlePath();
    // Cuts the root and the slash after it, giving "Test.app/en.lproj". A path outside the root
    // stays whole and so fails the comparison visibly.
    if (path.rfind(root_, 0) == 0) path = path.substr(root_.size() + 1);
    return {path, matched};
  }
  std::string locales() const { return fs::documentsDirectory() + "/locales"; }
  std::string expanded(const std::string& id) const { return locales() + "/(null)_(null)/" + id + ".lproj"; }
};

TEST_F(LocalizationBundlesTest, TheMostSpecificLocalisationWinsWithEnglishLast) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(choose("pt", "BR"), (P{"(none)", ""}));
  lproj("en");
  EXPECT_EQ(choose("pt", "BR"), (P{"(none)", ""}));  // absence is cached for the process
  KVCoreLocaleResetLocalizationBundlesForTesting();
  // Neither pt-BR nor pt exists yet, so the lookup falls through to English. Each folder added
  // below is more specific and takes over after a reset.
  EXPECT_EQ(choose("pt", "BR"), (P{"Test.app/en.lproj", "en"}));
  KVCoreLocaleResetLocalizationBundlesForTesting();
  lproj("pt");
  EXPECT_EQ(choose("pt", "BR"), (P{"Test.app/pt.lproj", "pt"}));
  KVCoreLocaleResetLocalizationBundlesForTesting();
  lproj("pt-BR");
  EXPECT_EQ(choose("pt", "BR"), (P{"Test.app/pt-BR.lproj", "pt-BR"}));
  // No reset comes before this call: the answer cached for pt and BR must not be given to another
  // context.
  EXPECT_EQ(choose("zh", "TW"), (P{"Test.app/en.lproj", "en"}));
  std::lock_guard lock(localisation_test::traceMutex());
  ASSERT_GE(localisation_test::traceEvents().size(), 2u);
  EXPECT_EQ(localisation_test::traceEvents().front(), "begin KVCoreLocaleGetLocalizationBundleFromBundleGivenI18NContext");
  EXPECT_EQ(localisation_test::traceEvents().back(), "end KVCoreLocaleGetLocalizationBundleFromBundleGivenI18NContext");
}

TEST_F(LocalizationBundlesTest, CompressedBundlesAreExpandedOnceAndOldVersionsRemoved) {
  // The escapes are the two UTF-8 bytes of "á". A hex escape takes in every hex digit that
  // follows, so text placed directly after \xA1 must not begin with one.
  const std::string strings = "\"greeting\" = \"Ol\xC3\xA1\";\n";
  // One compressed and one plain file: the first must lose its ".zst" suffix on expansion, the
  // second must arrive unchanged.
  lproj("pt-BR", {{"Localizable.strings.zst", rawFrame(strings)}, {"InfoPlist.strings", "\"a\" = \"b\";"}});
  ASSERT_TRUE(fs::createDirectory(locales() + "/0.9_1/pt-BR.lproj"));
  ASSERT_TRUE(fs::createDirectory(expanded("pt-BR") + "_tmp"));  // left by an interrupted attempt

  auto bundle = KVCoreLocaleLocalizationBundleForIdentifier(platform::Bundle::mainBundle(), "pt-BR");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundlePath(), expanded("pt-BR"));
  EXPECT_EQ(fs::readFile(expanded("pt-BR") + "/Localizable.strings", {.maxBytes = 1 << 30}), strings);
  EXPECT_EQ(fs::readFile(expanded("pt-BR") + "/InfoPlist.strings", {.maxBytes = 1 << 30}), "\"a\" = \"b\";");
  EXPECT_FALSE(fs::fileExists(expanded("pt-BR") + "/Localizable.strings.zst"));
  EXPECT_FALSE(fs::fileExists(expanded("pt-BR") + "_tmp"));
  EXPECT_FALSE(fs::fileExists(locales() + "/0.9_1"));
  EXPECT_EQ(bundle->localizedStringForKey("greeting"), "Ol\xC3\xA1");
  {
    std::lock_guard lock(localisation_test::traceMutex());
    // Exact equality shows that one expansion ran, and that asking by identifier does not emit the
    // trace of the context lookup.
    EXPECT_EQ(localisation_test::traceEvents(),
              (std::vector<std::string>{"begin KVLocaleDecompression", "end KVLocaleDecompression"}));
  }
  // The next process finds the expansion and uses it as it is.
  KVCoreLocaleResetLocalizationBundlesForTesting();
  // Rebuilding the folder would lose this extra file, so its survival shows that the expansion was
  // reused.
  ASSERT_TRUE(fs::writeFile(expanded("pt-BR") + "/marker", "kept"));
  auto again = KVCoreLocaleLocalizationBundleForIdentifier(platform::Bundle::mainBundle(), "pt-BR");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bundlePath(), expanded("pt-BR"));
  EXPECT_TRUE(fs::fileExists(expanded("pt-BR") + "/marker"));
}

TEST_F(LocalizationBundlesTest, EnglishAndUncompressedBundlesAreUsedAsFound) {
  // English holds a compressed file and still must not be expanded, while French has nothing to
  // expand. The two cases reach the same result by different rules.
  lproj("en", {{"Localizable.strings.zst", rawFrame("\"k\" = \"v\";")}});
  lproj("fr", {{"Localizable.strings", "\"k\" = \"v\";"}});
  auto en = KVCoreLocaleLocalizationBundleForIdentifier(platform::Bundle::mainBundle(), "en");
  auto fr = KVCoreLocaleLocalizationBundleForIdentifier(platform::Bundle::mainBundle(), "fr");
  ASSERT_TRUE(en && fr);
  EXPECT_EQ(en->bundlePath(), app() + "/en.lproj");
  EXPECT_EQ(fr->bundlePath(), app() + "/fr.lproj");
  EXPECT_FALSE(fs::fileExists(expanded("en")));
  EXPECT_FALSE(fs::fileExists(expanded("fr")));
}

TEST_F(LocalizationBundlesTest, AFailedExpansionLeavesTheSourceBundleInUse) {
  struct Case {
    const char* name;
    std::string zst;
  };
  // The 12 bytes kept of the truncated frame are its magic number, descriptor, size and block
  // header, so the 10 promised bytes are absent. The bomb has 512 + 8 = 520 blocks, which is 65
  // MiB from 6 + 520 * 4 = 2086 bytes.
  const Case cases[] = {
      {"corrupt", "not a zstd frame"},
      {"truncated", rawFrame("\"k\" = \"v\";").substr(0, 12)},
      // 65 MiB of zeros from 2 KiB: over the 64 MiB cap for one inflated file.
      {"bomb", rleFrame((kKVLocaleMaxInflatedFileSize >> 17) + 8)},
  };
  for (const Case& c : cases) {
    KVCoreLocaleResetLocalizationBundlesForTesting();
    // Each case has its own identifier, so nothing left on disk by one can decide the result of
    // the next.
    std::string id = std::string("de-") + c.name;
    lproj(id, {{"Localizable.strings.zst", c.zst}});
    auto bundle = KVCoreLocaleLocalizationBundleForIdentifier(platform::Bundle::mainBundle(), id);
    ASSERT_TRUE(bundle) << c.name;
    EXPECT_EQ(bundle->bundlePath(), app() + "/" + id + ".lproj") << c.name;
    // The final path must not exist after a failure, because a later process would take a folder
    // found there as a finished expansion.
    EXPECT_FALSE(fs::fileExists(expanded(id))) << c.name;
  }
  // Exactly at the cap is still a file a bundle may ship.
  KVCoreLocaleResetLocalizationBundlesForTesting();
  // 512 blocks of 128 KiB make exactly 64 MiB, so the limit is inclusive.
  lproj("de-full", {{"Big.bin.zst", rleFrame(kKVLocaleMaxInflatedFileSize >> 17)}});
  auto full = KVCoreLocaleLocalizationBundleForIdentifier(platform::Bundle::mainBundle(), "de-full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->bundlePath(), expanded("de-full"));
}

TEST_F(LocalizationBundlesTest, IdentifiersThatAreNoPathComponentFindNothing) {
  // With this folder present, "../Test.app/en" joined to the bundle path would lead to a real
  // bundle. The identifier itself has to be refused.
  lproj("en");
  for (const char* id : {"..", "../Test.app/en", "", "en/../en"})
    EXPECT_FALSE(KVCoreLocaleLocalizationBundleForIdentifier(platform::Bundle::mainBundle(), id)) << id;
}

}  // namespace
