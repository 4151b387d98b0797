// The crash reporter's side of non-fatal assertions: the report writer that the assertion manager
// (foundation/assert_manager.h) and the reporting call (analytics/non_fatal_assert.h) hand a
// report to.
#pragma once

#include <memory>

#include "crashreporting/breakpad_exception_handler.h"
#include "foundation/assert_manager.h"
#include "platform/objects/object.h"

/// Writes `report` through the handler's crash handler (`KVBreakpadExceptionHandler`): with the
/// report's parameters plus "assert_message" = its message and "is_non_fatal" = "YES",
/// synchronously when the report is a quick report. Returns the written report's
/// "BreakpadConfigFile" entry; null when the handler has no crash handler or client, when the
/// environment's "KV_DISABLE_MINIDUMP_GENERATION_FOR_ASSERTIONS" (or the older name
/// "KV_DISABLE_MINIDUMP_GENERATION") reads true, or when nothing was written.
[[nodiscard]] platform::Ref<platform::String> writeNonFatalAssertReport(
    const std::shared_ptr<QMAssertInfo>& report, const QMBreakpadExceptionHandler& handler);
