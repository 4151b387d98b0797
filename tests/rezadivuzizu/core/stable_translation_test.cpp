// Stable-to-local specifier translation and the specifier fields.
#include "rezadivuzizu/core/stable_translation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rezadivuzizu/core/specifier.h"

namespace {

using namespace rezadivuzizu;

/// A map source that builds fixed maps once, counting its builds.
class TestSource final : public KVRezadiVuzizuStableMapSource {
 public:
  // hasList set to false keeps the given maps but makes the build publish two empty ones, which
  // stands for a source with no list to translate from.
  TestSource(KVRezadiVuzizuU32Map slots, KVRezadiVuzizuU32Map configs, bool hasList = true)
      : slotsIn_(std::move(slots)), configsIn_(std::move(configs)), hasList_(hasList) {}
  void buildTranslationMapsOnce() override {
    // The once flag keeps the count at 1 however many threads ask. A thread that arrives during
    // the build waits for it to finish, so both map pointers are set by the time any caller
    // returns from here.
    std::call_once(once_, [&] {
      ++builds;
      slots_ = std::make_shared<const KVRezadiVuzizuU32Map>(hasList_ ? slotsIn_ : KVRezadiVuzizuU32Map{});
      configs_ = std::make_shared<const KVRezadiVuzizuU32Map>(hasList_ ? configsIn_ : KVRezadiVuzizuU32Map{});
    });
  }
  // Null until buildTranslationMapsOnce has run, so a caller has to build first and read the maps
  // afterwards.
  std::shared_ptr<const KVRezadiVuzizuU32Map> stableIdSpecToSlotId() const override { return slots_; }
  std::shared_ptr<const KVRezadiVuzizuU32Map> configKeyToLocalIndex() const override { return configs_; }
  std::atomic<int> builds{0};

 private:
  KVRezadiVuzizuU32Map slotsIn_, configsIn_;
  bool hasList_;
  std::once_flag once_;
  std::shared_ptr<const KVRezadiVuzizuU32Map> slots_, configs_;
};

// Packs the fields without masking them, so each must fit its width: a paramIndex of 4096 or more
// would spill into configId. With configId 18 and paramIndex 3, the bits from 16 up to 47 hold 18
// * 4096 + 3 = 73731, the key used in the slot map. The low 16 bits stay zero.
constexpr uint64_t stable(uint64_t type, uint64_t unit, uint64_t configId, uint64_t paramIndex, uint64_t flags = 0) {
  return kSpecifierStableBit | flags | unit << 54 | type << 48 | configId << 28 | paramIndex << 16;
}

TEST(Specifier, WorkedDecoding) {
  // Read from the low end: 0x1404 is slot 5124, 0x0006 the parameter index, 0x028D configuration
  // index 653. In the top 0x2081, the low six bits give value type 1, the next bits unit type 2,
  // and the leading 2 is flag 61.
  const uint64_t local = 0x2081028D00061404ULL;
  EXPECT_FALSE(isStableSpecifier(local));
  EXPECT_EQ(specifierSlotId(local), 5124u);
  EXPECT_EQ(specifierLocalParamIndex(local), 6u);
  EXPECT_EQ(specifierLocalConfigIndex(local), 653u);
  EXPECT_EQ(specifierValueType(local), 1u);
  EXPECT_EQ(specifierUnitType(local), 2u);
  EXPECT_TRUE(local & kSpecifierFlag61);
  // The stable layout splits the middle differently: 12 bits of parameter index from bit 16
  // (0x006), then 20 bits of configuration id from bit 28 (0x103F1). Both together form the stable
  // id 0x103F1006.
  const uint64_t s = 0x6081103F10060000ULL;
  EXPECT_TRUE(isStableSpecifier(s));
  EXPECT_EQ(specifierStableParamIndex(s), 6u);
  EXPECT_EQ(specifierStableConfigId(s), 0x103F1u);
  EXPECT_EQ(specifierStableId(s), 0x103F1u << 12 | 6u);
}

TEST(StableTranslation, Cases) {
  // The second slot entry, 19 * 4096 + 1, has no partner in the configuration map. It lets the
  // slot lookup succeed and the configuration lookup fail, so the two misses are tested apart.
  auto source = std::make_shared<TestSource>(KVRezadiVuzizuU32Map{{18 * 4096 + 3, 65}, {19 * 4096 + 1, 7}},
                                             KVRezadiVuzizuU32Map{{18, 7}});
  KVRezadiVuzizuStableSpecifierTranslationTable table(source);
  EXPECT_EQ(table.translationKind(), 2);

  // The worked example: bool, unit 2, flag 61, configId 18, paramIndex 3.
  const uint64_t expected =
      kSpecifierFlag61 | uint64_t{2} << 54 | uint64_t{1} << 48 | uint64_t{7} << 32 | uint64_t{3} << 16 | 65;
  struct Case {
    const char* name;
    uint64_t in;
    uint64_t out;
  };
  const uint64_t bit63 = uint64_t{1} << 63;
  // A translation needs both lookups to succeed; when either misses, the input comes back whole,
  // with its stable bit still set. For example, paramIndex 4 gives key 73732, which has no slot.
  // Flag 61 survives on the bool rows but is dropped on the int64 row.
  const Case cases[] = {
      {"worked example", stable(1, 2, 18, 3, kSpecifierFlag61), expected},
      {"low 16 bits ignored", stable(1, 2, 18, 3, kSpecifierFlag61) | 0xBEEF, expected},
      {"bit 63 cleared", stable(1, 2, 18, 3, kSpecifierFlag61) | bit63, expected},
      {"flag 60 carried", stable(1, 2, 18, 3, kSpecifierFlag60), (expected & ~kSpecifierFlag61) | kSpecifierFlag60},
      {"int64 loses flag 61", stable(2, 2, 18, 3, kSpecifierFlag61),
       uint64_t{2} << 54 | uint64_t{2} << 48 | uint64_t{7} << 32 | uint64_t{3} << 16 | 65},
      {"unknown stable id", stable(1, 2, 18, 4), stable(1, 2, 18, 4)},
      {"configuration key unknown", stable(1, 2, 19, 1), stable(1, 2, 19, 1)},
      {"local passes", 0x2081028D00061404ULL, 0x2081028D00061404ULL},
      {"local with bits 60-63 passes", 0xF081028D00061404ULL & ~kSpecifierStableBit,
       0xF081028D00061404ULL & ~kSpecifierStableBit},
  };
  for (const auto& c : cases) EXPECT_EQ(table.translate(c.in), c.out) << c.name;
  EXPECT_EQ(source->builds, 1);
}

TEST(StableTranslation, WithoutMapsEverySpecifierComesBackUnchanged) {
  KVRezadiVuzizuStableSpecifierTranslationTable noSource(nullptr);
  EXPECT_EQ(noSource.translate(stable(1, 2, 18, 3)), stable(1, 2, 18, 3));
  auto empty = std::make_shared<TestSource>(KVRezadiVuzizuU32Map{{18 * 4096 + 3, 65}}, KVRezadiVuzizuU32Map{{18, 7}},
                                            /*hasList=*/false);
  KVRezadiVuzizuStableSpecifierTranslationTable withoutList(empty);
  EXPECT_EQ(withoutList.translate(stable(1, 2, 18, 3)), stable(1, 2, 18, 3));
}

TEST(StableTranslation, ConcurrentFirstTranslationsBuildOnce) {
  auto source = std::make_shared<TestSource>(KVRezadiVuzizuU32Map{{18 * 4096 + 3, 65}}, KVRezadiVuzizuU32Map{{18, 7}});
  KVRezadiVuzizuStableSpecifierTranslationTable table(source);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The lambdas hold the table and the counter by reference, so the joins below must come before
    // either goes out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // A translation that ran before the maps were ready would hand back its stable input, so a
        // stable result counts as wrong.
        if (isStableSpecifier(table.translate(stable(1, 2, 18, 3)))) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(source->builds, 1);
}

}  // namespace
