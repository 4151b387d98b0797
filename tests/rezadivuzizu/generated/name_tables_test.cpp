// The parameter-name tables over the generated rows.
#include "rezadivuzizu/generated/name_tables.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(NameTables, TellingRows) {
  struct Case {
    const char* name;
    uint32_t valueType, unitType, paramIndex;
    bool flag61;
  };
  // The rows cover value types 1 to 4, unit types 1 and 2, and flag 61 both set and clear.
  const Case cases[] = {
      {"qm_ios_analytics_ssmc_config.enable_zstd_compression", 1, 2, 7, false},
      {"qm_ios_analytics_ssmc_config.beacon_send_interval", 2, 2, 10, false},
      {"qm_ios_analytics_ssmc_config.throttling_config", 3, 2, 24, false},
      {"qm_ios_analytics_ssmc_config.perform_db_wipe_on_error", 1, 2, 6, true},
      {"qm_ios_video_timeout.timeout_interval", 4, 2, 0, false},
      {"qm_ios_managed_mobile_errors.max_stack_depth", 2, 1, 0, false},
      {"mc_new_ssmc_replacement.enabled", 1, 2, 0, false},
  };
  // The two forms describe one parameter: the local one carries slot 5124 and configuration index
  // 653, the stable one configuration id 0x103F1. Both hold parameter index 6.
  const auto wipe = mcParamNameToSpecifiers("qm_ios_analytics_ssmc_config.perform_db_wipe_on_error");
  EXPECT_EQ(wipe.local, 0x2081028D00061404ULL);
  EXPECT_EQ(wipe.stable, 0x6081103F10060000ULL);
  for (const auto& c : cases) {
    const auto pair = mcParamNameToSpecifiers(c.name);
    // Value type, unit type and flag 61 sit at the same bits in both forms, so one set of checks
    // serves for both. The parameter index has a different width in each and needs its own reader.
    for (uint64_t s : {pair.local, pair.stable}) {
      EXPECT_EQ(rezadivuzizu::specifierValueType(s), c.valueType) << c.name;
      EXPECT_EQ(rezadivuzizu::specifierUnitType(s), c.unitType) << c.name;
      EXPECT_EQ((s & rezadivuzizu::kSpecifierFlag61) != 0, c.flag61) << c.name;
    }
    EXPECT_EQ(rezadivuzizu::specifierLocalParamIndex(pair.local), c.paramIndex) << c.name;
    EXPECT_EQ(rezadivuzizu::specifierStableParamIndex(pair.stable), c.paramIndex) << c.name;
    // 29 is the length of the prefix with its dot; the two must change together.
    if (std::strncmp(c.name, "qm_ios_analytics_ssmc_config.", 29) == 0) {  // one configuration
      EXPECT_EQ(rezadivuzizu::specifierLocalConfigIndex(pair.local), 653u) << c.name;
      EXPECT_EQ(rezadivuzizu::specifierStableConfigId(pair.stable), rezadivuzizu::specifierStableConfigId(wipe.stable));
    }
  }
}

// A miss is a zeroed pair or an empty text, not a null pointer, in both the plain and the plugin
// functions. Names match by exact case, and a name without its parameter part finds nothing.
TEST(NameTables, Misses) {
  const mc_ssmc_specifier_t none{};
  EXPECT_EQ(mcParamNameToSpecifiers("MC_NEW_SSMC_REPLACEMENT.ENABLED"), none);
  EXPECT_EQ(mcParamNameToSpecifiers("Mc_new_ssmc_replacement.enabled"), none);
  EXPECT_EQ(mcParamNameToSpecifiers("mc_new_ssmc_replacement"), none);  // a configuration alone
  EXPECT_EQ(mcParamNameToSpecifiers(""), none);
  EXPECT_EQ(mcPluginParamNameToSpecifiers(nullptr), none);
  EXPECT_EQ(mcPluginParamNameToSpecifiers(platform::str("")), none);
  // This is the stable form of a known parameter. The reverse lookup takes local specifiers only,
  // so it still misses.
  EXPECT_STREQ(mcSpecifierToParamName(0x6081103F10060000ULL), "");  // a stable specifier
  EXPECT_STREQ(mcSpecifierToParamName(0), "");
  EXPECT_EQ(mcPluginSpecifierToParamName(0x6081103F10060000ULL)->utf8(), "");
}

TEST(NameTables, EveryRowBothWays) {
  // Keeps the loop from passing on an empty table; the seven are the names listed in TellingRows.
  ASSERT_GE(mcParameterNameRows().size(), 7u);
  for (const auto& row : mcParameterNameRows()) {
    // Also demands that local specifiers be unique: if two differently named rows shared one, the
    // lookup could return only one of the names and the other row would fail.
    EXPECT_STREQ(mcSpecifierToParamName(row.local), row.name);
    EXPECT_EQ(mcPluginSpecifierToParamName(row.local)->utf8(), row.name);
    EXPECT_EQ(mcParamNameToSpecifiers(row.name), (mc_ssmc_specifier_t{row.local, row.stable}));
    EXPECT_EQ(mcPluginParamNameToSpecifiers(platform::str(row.name)), (mc_ssmc_specifier_t{row.local, row.stable}));
  }
}

TEST(NameTables, PluginAnswers) {
  const std::string hash(mcParameterNamesSchemaHash());
  ASSERT_EQ(hash.size(), 32u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Runs past both ends of the known unit types. Only 1 and 2 have a schema hash; the rest,
  // negative ones included, get an empty text.
  for (int32_t unit = -1; unit <= 8; ++unit) {
    EXPECT_EQ(mcPluginExpectedSchemaHash(unit)->utf8(), unit == 1 || unit == 2 ? hash : "") << unit;
  }
  EXPECT_EQ(mcPluginClientAppCode(), 7);
}

}  // namespace
