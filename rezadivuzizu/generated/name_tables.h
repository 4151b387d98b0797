// The parameter-name tables: parameter name ("<config>.<parameter>") → (local, stable) specifier
// pair, and local specifier → name, for exactly the parameters this system reads. The rows are
// in parameter_names.tsv; parameter_names_gen.py turns them into C++ at build time and refuses
// rows that break the tables' invariants. Each map is built once, on its first lookup, and
// read without locks afterwards.
//
// The plug-in functions at the end are what the program's registry names (functions 143 to 146):
// callers reach them only through the registry sockets, never by linking them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/objects/object.h"
#include "rezadivuzizu/core/specifier.h"

/// The pair for `name`, or {0, 0} when the name is not in the table (letter case counts).
[[nodiscard]] mc_ssmc_specifier_t mcParamNameToSpecifiers(std::string_view name);
/// The name of a local specifier, or "" (a stable specifier is never found). The text lives as
/// long as the process.
[[nodiscard]] const char* mcSpecifierToParamName(uint64_t localSpecifier);
/// The lower-case hexadecimal MD5 of the rows (see parameter_names_gen.py).
[[nodiscard]] std::string_view mcParameterNamesSchemaHash();
/// Every row (for tools and tests), in the order of parameter_names.tsv.
struct KVRezadiVuzizuParameterNameRow {
  const char* name;
  uint64_t local;
  uint64_t stable;
};
[[nodiscard]] std::span<const KVRezadiVuzizuParameterNameRow> mcParameterNameRows();

// --- Plug-in functions; their signatures are fixed by the sockets that name them -------------

/// Socket 0x20598FF6 (function 143): {0, 0} for a null or empty name, else the table's pair.
using KVRezadiVuzizuParamNameToSpecifiersFunction = mc_ssmc_specifier_t(const platform::Ref<platform::String>&);
mc_ssmc_specifier_t mcPluginParamNameToSpecifiers(const platform::Ref<platform::String>& name);

/// Socket 0x72F52519 (function 144): the schema hash compiled into the program for a unit type:
/// `mcParameterNamesSchemaHash()` for unit types 1 and 2, "" for any other.
using KVRezadiVuzizuExpectedSchemaHashFunction = platform::Ref<platform::String>(int32_t);
platform::Ref<platform::String> mcPluginExpectedSchemaHash(int32_t unitType);

/// Socket 0x4BD7698A (function 145): a new string with the specifier's name ("" on a miss).
using KVRezadiVuzizuSpecifierToParamNameFunction = platform::Ref<platform::String>(uint64_t);
platform::Ref<platform::String> mcPluginSpecifierToParamName(uint64_t specifier);

/// Socket 0x30CA9623 (function 146): this program's client app code, 7.
using KVRezadiVuzizuClientAppCodeFunction = int32_t();
int32_t mcPluginClientAppCode();
