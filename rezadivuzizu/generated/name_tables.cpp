// The parameter-name maps over the generated rows; contracts in name_tables.h.
#include "rezadivuzizu/generated/name_tables.h"

#include <string>
#include <unordered_map>

namespace {

#include "rezadivuzizu/generated/parameter_names_rows.inc"

/// Lets the name map be searched with a string_view, without copying the name.
struct NameHash {
  using is_transparent = void;
  // Not noexcept on purpose: the standard library then keeps each node's hash, so a probe
  // compares hashes before names and never rehashes the bucket's other keys.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using NameMap = std::unordered_map<std::string, mc_ssmc_specifier_t, NameHash, std::equal_to<>>;
// The names are the rows' own literals, so the map holds their pointers, not copies.
using SpecifierMap = std::unordered_map<uint64_t, const char*>;

// Built on first use (a build that throws leaves the static unset, so the next lookup builds
// again) and never destroyed: lookups may run on other threads while the process exits. An
// insertion whose key is already present keeps the earlier row.
const NameMap& nameMap() {
  static const NameMap* map = [] {
    auto* m = new NameMap;
    m->max_load_factor(1.0F);
    for (const auto& row : kParameterNameRows) m->try_emplace(row.name, mc_ssmc_specifier_t{row.local, row.stable});
    return m;
  }();
  return *map;
}

const SpecifierMap& specifierMap() {
  static const SpecifierMap* map = [] {
    auto* m = new SpecifierMap;
    m->max_load_factor(1.0F);
    for (const auto& row : kParameterNameRows) m->try_emplace(row.local, row.name);
    return m;
  }();
  return *map;
}

}  // namespace

mc_ssmc_specifier_t mcParamNameToSpecifiers(std::string_view name) {
  const NameMap& map = nameMap();
  auto found = map.find(name);
  return found == map.end() ? mc_ssmc_specifier_t{} : found->second;
}

const char* mcSpecifierToParamName(uint64_t localSpecifier) {
  const SpecifierMap& map = specifierMap();
  auto found = map.find(localSpecifier);
  return found == map.end() ? "" : found->second;
}

std::string_view mcParameterNamesSchemaHash() { return kParameterNamesSchemaHash; }

std::span<const KVRezadiVuzizuParameterNameRow> mcParameterNameRows() { return kParameterNameRows; }

mc_ssmc_specifier_t mcPluginParamNameToSpecifiers(const platform::Ref<platform::String>& name) {
  if (!name || name->utf8().empty()) return {};
  return mcParamNameToSpecifiers(name->utf8());
}

platform::Ref<platform::String> mcPluginExpectedSchemaHash(int32_t unitType) {
  if (unitType == kRezadiVuzizuSessionless || unitType == kRezadiVuzizuSessionbased) {
    return platform::str(std::string(mcParameterNamesSchemaHash()));
  }
  return platform::str("");
}

platform::Ref<platform::String> mcPluginSpecifierToParamName(uint64_t specifier) {
  return platform::str(mcSpecifierToParamName(specifier));
}

int32_t mcPluginClientAppCode() { return 7; }
