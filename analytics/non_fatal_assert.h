// Raising a non-fatal assertion: the reporting call that asks the assertion manager
// (foundation/assert_manager.h) whether the location may report, builds the report and either
// writes it through the crash reporter's handler at once or leaves it waiting in the manager, and
// the registry-exported assertion function over it. Neither ever stops the process.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/assert_manager.h"
#include "platform/objects/object.h"

/// Reports one non-fatal assertion raised at `file`:`line`. Nothing happens (null) when the
/// manager refuses the location (once per location unless `allowMultiple`). The report's message
/// is the sanitised `message` ("NO_MESSAGE_REPORTED_BY_CLIENT" when that is empty); its parameters
/// are a copy of `parameters` (none: empty) with "is_non_fatal" = "YES" and "full_assert_message"
/// = the message as given (left out when there is no message). With an exception handler on the manager the report is written now and
/// the written report's configuration path is returned; otherwise it waits in the manager and the
/// result is null.
platform::Ref<platform::String> QMReportNonFatalAssert(const std::shared_ptr<QMAssertManager>& manager,
                                                       const char* file, int32_t line,
                                                       const platform::Ref<platform::String>& message,
                                                       const platform::Ref<platform::Dictionary>& parameters,
                                                       bool isQuickReport, bool allowMultiple);

/// The registry's assertion function: reports `message` followed by " (<file>:<line>)" to the
/// shared manager, once per location, as a quick report when `flag` is 0. The two trailing
/// arguments are not used.
void QMPluginAssertHandler(int32_t flag, const char* file, int32_t line,
                           const platform::Ref<platform::String>& message, const void* unused1,
                           const void* unused2);
