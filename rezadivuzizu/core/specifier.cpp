// Value-source names; the specifier layout itself is inline in specifier.h.
#include "rezadivuzizu/core/specifier.h"

#include <array>

namespace rezadivuzizu {

// Maps a value-source code to its report text by using the code as the position in a constant
// table, so the order of the entries is the mapping itself.
std::string_view valueSourceName(int32_t code) {
  // Entries must stay in step with the enum in specifier.h: code 11, a parameter type mismatch,
  // picks the twelfth text. Inserting one midway would shift every later code.
  static constexpr std::array<std::string_view, 24> kNames = {
      "SERVER",
      "OVERRIDE",
      "DEFAULT__SERVER_RETURNED_NULL",
      "DEFAULT__ACCESSED_BEFORE_MC_INIT",
      "DEFAULT__NO_DATA_ON_DISK",
      "DEFAULT__ACCESSED_AFTER_MC_DISPOSE",
      "DEFAULT__MISSING_SERVER_VALUE",
      "DEFAULT__INVALID_CONFIG_PARAM_NAME",
      "DEFAULT__SERVICE_NOT_FOUND",
      "MCS_CLIENT_OVERRIDE",
      "DEFAULT__MISMATCH_UNIT_TYPE",
      "DEFAULT__MISMATCH_PARAM_TYPE",
      "DEFAULT__SERVER_RETURNED_NULL_EMPTY_UNIT_ID",
      "DEFAULT__MISMATCH_UNIVERSE_TYPE",
      "DEFAULT__MISMATCH_STABLE_ID",
      "DEFAULT__RN_INVALID_SPECIFIER_KORUMAP_INCOMPLETE",
      "DEFAULT__RN_INVALID_SPECIFIER_KORUMAP_COMPLETE",
      "DEFAULT__RN_INVALID_SPECIFIER_SCHEMAHASH_MISMATCH",
      "DEFAULT__RN_INVALID_SPECIFIER_MISSING_IN_RNMAP",
      "DEFAULT__FROM_FALLBACK_CLIENT",
      "DEFAULT__RN_INVALID_STABLE_SPECIFIER",
      "DEFAULT__MISSING_SERVER_VALUE_INVALID_TYPE",
      "DEFAULT__MISSING_SERVER_VALUE_INVALID_SLOT_ID",
      "UNKNOWN_SOURCE",
  };
  // The check runs on the signed code, before the cast to size_t: -1 would otherwise become a huge
  // index.
  if (code < 0 || code >= static_cast<int32_t>(kNames.size())) return kNames[0];
  return kNames[static_cast<size_t>(code)];
}

}  // namespace rezadivuzizu
