// The time-budget argument that each program takes ("--budget <seconds>"): the programs play the
// system's time limit for their extension, and read the limit the same way.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

/// A positive, finite number of seconds written in full (no trailing characters); nullopt for
/// anything else.
[[nodiscard]] inline std::optional<double> parseBudgetSeconds(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  return seconds;
}
