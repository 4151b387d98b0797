// Language packs built by flatc from packs/*.json: the variation walk (plural categories, exact
// one, missing branches, viewer gender, pronouns, force-default), duplicate ids, the structural
// errors, and damaged buffers (truncated, a vtable offset past the end), which must give no pack
// rather than a crash.
#include "localisation/languagepacks/language_pack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "languagepacks_test_plugins.h"
#include "platform/app/temp_root.h"
#include "platform/files/file_system.h"

namespace fs = platform::fs;

namespace {

std::shared_ptr<const std::string> packBytes(const char* name) {
  auto bytes = fs::readFile(std::string(KV_TEST_PACKS_DIR) + "/" + name + ".bin", {.maxBytes = 1 << 30});
  EXPECT_TRUE(bytes.has_value()) << name;
  return std::make_shared<const std::string>(bytes.value_or(""));
}

std::string lookup(const KVFlatBufferLanguagePack& pack, const char* key, std::vector<int64_t> arguments) {
  return std::string(pack.stringByHash(key, arguments));
}

std::string errorOf(std::shared_ptr<const std::string> bytes) {
  try {
    KVFlatBufferLanguagePack pack(std::move(bytes), "en_US", true);
  } catch (const KVLanguagePackError& e) {
    return e.what();
  }
  return "";
}

TEST(LanguagePack, VariationWalk) {
  const KVFlatBufferLanguagePack pack(packBytes("ru_variations"), "ru_RU", true);
  struct Case {
    const char* key;
    std::vector<int64_t> arguments;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"many", {1, 5}, "many"},                // Russian 5 is "many"
      {"many", {1, 2}, "few"},
      {"many", {1, 21}, "one"},                // category one, though not exactly 1
      {"many", {1, 1}, "one"},
      {"nomany", {1, 5, 0, 1}, "other, gender 1"},  // no "many": walks on from the default branch
      {"nomany", {1, 5, 0, 3}, "other, unknown"},
      {"nomany", {1, 5}, ""},                  // the default branch is no leaf
      {"exact", {1, 1}, "exactly one"},        // field 7 first
      {"exact", {1, 21}, "category one"},
      {"category", {1, 1}, "category one"},    // no field 7: the category
      {"viewer", {}, "viewer default"},        // field 0: the viewer-gender default first
      {"viewer", {1, 5}, "viewer default, other"},
      {"viewer", {1, 1}, "viewer default, one"},
      {"dup", {}, "later"},                    // a later duplicate id wins
      {"pronoun", {2, 0}, "he"},
      {"pronoun", {2, 1}, "she"},
      {"pronoun", {2, 2}, "it"},
      {"pronoun", {2, 3}, "they"},
      {"pronoun", {7, 1, 2, 1}, "she"},        // unknown variation types add no key
      {"nested", {0, 2, 1, 1}, "g2 one"},
      {"nested", {0, 2, 1, 5}, "default other"},  // nothing below gender 2: on from the default
      {"nested", {0, 3, 1, 5}, "default other"},
      {"many", {1}, ""},                       // fewer than two numbers: no chain, the top node
      {"unknown", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(pack, c.key, c.arguments), c.expected) << c.key;
  EXPECT_EQ(pack.count(), 8u);
}

TEST(LanguagePack, ForceDefaultTakesDefaultGenderAndPronoun) {
  const KVFlatBufferLanguagePack pack(packBytes("ru_variations"), "ru_RU", true, /*forceDefault=*/true);
  EXPECT_EQ(lookup(pack, "pronoun", {2, 1}), "they");
  EXPECT_EQ(lookup(pack, "nomany", {1, 5, 0, 1}), "other, unknown");
}

TEST(LanguagePack, StructuralErrorsAndDamagedBuffers) {
  auto good = packBytes("ru_variations");
  const std::string size = std::to_string(packBytes("short_values")->size());
  EXPECT_EQ(errorOf(packBytes("short_values")),
            "Error loading flatbuffer language pack. The sizes of resource ids (2) and resource values (1) do not "
            "match. Buffer size: " + size);
  EXPECT_EQ(errorOf(packBytes("no_ids")),
            "Error loading flatbuffer language pack. Resource ids or resource values are not present. Buffer size: " +
                std::to_string(packBytes("no_ids")->size()));
  // Every truncation of a good pack is refused by the verifier.
  for (size_t length : {size_t{0}, size_t{3}, size_t{8}, good->size() / 2}) {
    EXPECT_EQ(errorOf(std::make_shared<const std::string>(good->substr(0, length))),
              "Failed verifying flatbuffer language pack. Buffer size: " + std::to_string(length));
  }
  // The root table's vtable offset pointing past the end.
  std::string bad = *good;
  const uint32_t root = static_cast<uint8_t>(bad[0]) | static_cast<uint8_t>(bad[1]) << 8;
  bad[root] = '\x00';
  bad[root + 1] = '\x00';
  bad[root + 2] = '\x00';
  bad[root + 3] = '\x80';  // soffset = INT32_MIN: vtable at root - INT32_MIN
  EXPECT_NE(errorOf(std::make_shared<const std::string>(bad)), "");
}

class BundledLoaderTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    KVBundledLanguagePackLoader::sharedInstance().resetForTesting();
  }
  void TearDown() override {
    KVBundledLanguagePackLoader::sharedInstance().resetForTesting();
    TempRootTest::TearDown();
  }
  platform::Ref<platform::Bundle> bundleWith(const std::string& name, const std::optional<std::string>& pack) {
    const std::string path = root_ + "/Test.app/" + name + ".lproj";
    EXPECT_TRUE(fs::createDirectory(path));
    if (pack) {
      EXPECT_TRUE(fs::writeFile(path + "/kvt_language_pack.bin", *pack));
    }
    return platform::Bundle::bundleWithPath(path);
  }
};

TEST_F(BundledLoaderTest, LoadsOncePerBundleAndFallsThroughOnDamage) {
  auto& loader = KVBundledLanguagePackLoader::sharedInstance();
  auto ru = bundleWith("ru", *packBytes("ru_variations"));
  EXPECT_EQ(loader.getStringByHash("many", std::vector<int64_t>{1, 5}, ru, "ru_RU"), "many");
  // Kept for the bundle: replacing the file changes nothing for this process.
  ASSERT_TRUE(fs::writeFile(ru->resourcePath() + "/kvt_language_pack.bin", "garbage"));
  EXPECT_EQ(loader.getStringByHash("dup", {}, ru, "ru_RU"), "later");
  EXPECT_EQ(loader.getStringByHash("unknown", {}, ru, "ru_RU"), std::nullopt);  // "" is no answer
  EXPECT_EQ(loader.getStringByHash("nomany", std::vector<int64_t>{1, 5}, ru, "ru_RU"), std::nullopt);

  EXPECT_EQ(loader.getStringByHash("many", {}, nullptr, "ru_RU"), std::nullopt);
  EXPECT_EQ(loader.getStringByHash("many", {}, bundleWith("fr", std::nullopt), "fr_FR"), std::nullopt);
  const auto good = packBytes("ru_variations");
  EXPECT_EQ(loader.getStringByHash("many", {}, bundleWith("de", good->substr(0, good->size() - 4)), "de_DE"),
            std::nullopt);
  EXPECT_EQ(loader.getStringByHash("a", {}, bundleWith("it", *packBytes("short_values")), "it_IT"), std::nullopt);
}

TEST_F(BundledLoaderTest, ConcurrentLookupsLoadOnePack) {
  auto ru = bundleWith("ru", *packBytes("ru_variations"));
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto text = KVBundledLanguagePackLoader::sharedInstance().getStringByHash(
            "many", std::vector<int64_t>{1, 5}, ru, "ru_RU");
        if (text == "many") ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 800);
}

TEST_F(BundledLoaderTest, ForceDefaultFlagComesFromTheRegistry) {
  languagepacks_test::forceDefaultFlag() = true;
  auto ru = bundleWith("ru", *packBytes("ru_variations"));
  EXPECT_EQ(KVBundledLanguagePackLoader::sharedInstance().getStringByHash("pronoun", std::vector<int64_t>{2, 1}, ru,
                                                                          "ru_RU"),
            "they");
  languagepacks_test::forceDefaultFlag() = false;
}

}  // namespace
