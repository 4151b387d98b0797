// Test helper: the diagnostic lines reported during a block of a test, collected instead of
// printed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/diagnostics.h"

namespace platform::testing {

/// Collects the diagnostic lines reported from any thread while it lives (each whole, with its
/// "<program>: " prefix); its destructor puts the printing sink back, however the test ends.
class DiagnosticLines {
 public:
  DiagnosticLines() {
    setDiagnosticSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~DiagnosticLines() { setDiagnosticSinkForTesting({}); }
  DiagnosticLines(const DiagnosticLines&) = delete;
  DiagnosticLines& operator=(const DiagnosticLines&) = delete;

  /// The lines collected so far.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  /// Forgets the lines collected so far.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace platform::testing
