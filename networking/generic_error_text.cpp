/*
 * Looks up the two user-facing error texts by English wording and hash, falling back to the
 * English when none is found.
 */
#include "networking/generic_error_text.h"

#include "localisation/kvt_string.h"

std::string QMGenericErrorText() {
  return kvtLocalizedString(kQMGenericErrorEnglishText, kQMGenericErrorTextKvtHash).value_or(kQMGenericErrorEnglishText);
}

std::string QMErrorTitleText() {
  return kvtLocalizedString(kQMErrorTitleEnglishText, kQMErrorTitleKvtHash).value_or(kQMErrorTitleEnglishText);
}
