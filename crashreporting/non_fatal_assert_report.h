// The crash reporter's side of non-fatal assertions: the report writer that the assertion manager
// (foundation/assert_manager.h) and the reporting call (analytics/non_fatal_assert.h) hand a
// report to. Minidumps and report files are not part of this build yet: a handler without a
// report writer (`KVBreakpadExceptionHandler`) writes nothing and the caller gets null, which
// every caller already treats as "not written".
#pragma once

#include <memory>

#include "foundation/assert_manager.h"
#include "platform/core/object.h"

/// The crash-reporting client's report writer, as the assertion path uses it.
class KVBreakpadExceptionHandler : public platform::Object {
 public:
  /// Writes one report carrying `parameters` (string keys and values); `synchronous` asks for the
  /// write on the calling thread. Returns the report dictionary ("BreakpadConfigFile" holds the
  /// report configuration's path), or null when nothing was written.
  virtual platform::Ref<platform::Dictionary> writeReport(
      const platform::Ref<platform::Dictionary>& parameters, bool synchronous) = 0;
  [[nodiscard]] std::string className() const override { return "KVBreakpadExceptionHandler"; }
};

/// Writes `report` through the handler's crash reporter: with the report's parameters plus
/// "assert_message" = its message and "is_non_fatal" = "YES", synchronously when the report is a
/// quick report. Returns the written report's "BreakpadConfigFile" entry; null when the handler has
/// no `KVBreakpadExceptionHandler`, when the environment's "KV_DISABLE_MINIDUMP_GENERATION" reads
/// true, or when nothing was written.
[[nodiscard]] platform::Ref<platform::String> writeNonFatalAssertReport(
    const std::shared_ptr<QMAssertInfo>& report, const QMBreakpadExceptionHandler& handler);
