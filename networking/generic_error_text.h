// The one user-facing sentence of the networking layer: the localized description of request
// errors (an empty URL, an HTTP status outside 200 to 304).
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kQMGenericErrorEnglishText = "We're sorry, but something went wrong. Please try again.";
inline constexpr uint64_t kQMGenericErrorTextKvtHash = 0xcd55d50ebcbb;
/// The title that goes with it.
inline constexpr const char* kQMErrorTitleEnglishText = "Error";
inline constexpr uint64_t kQMErrorTitleKvtHash = 0xc3554d146d56;

/// The generic error text in the current language (kvtLocalizedString).
[[nodiscard]] std::string QMGenericErrorText();
/// The error title in the current language (kvtLocalizedString).
[[nodiscard]] std::string QMErrorTitleText();
