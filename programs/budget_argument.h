// The time-budget argument that each program takes ("--budget <seconds>"): the programs play the
// system's time limit for their extension, and read the limit the same way.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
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

/// The end of a program's time budget of `seconds`, counted from `start` (the start of main:
/// start-up is within the budget).
class BudgetDeadline {
 public:
  BudgetDeadline(std::chrono::steady_clock::time_point start, double seconds)
      : end_(start + std::chrono::nanoseconds(static_cast<int64_t>(std::min(seconds * 1e9, 1e18)))) {}
  [[nodiscard]] std::chrono::steady_clock::time_point end() const { return end_; }
  /// Nanoseconds left; 0 once it has passed.
  [[nodiscard]] uint64_t left() const {
    const auto rest = end_ - std::chrono::steady_clock::now();
    return rest.count() > 0 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count()) : 0;
  }

 private:
  std::chrono::steady_clock::time_point end_;
};
