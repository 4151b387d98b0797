// The non-fatal assertion reporting call and the registry's assertion function; contracts in
// non_fatal_assert.h.
#include "analytics/non_fatal_assert.h"

#include <string>

using platform::Ref;
using platform::String;

Ref<String> QMReportNonFatalAssert(const std::shared_ptr<QMAssertManager>& manager, const char* file,
                                   int32_t line, const Ref<String>& message,
                                   const Ref<platform::Dictionary>& parameters, bool isQuickReport,
                                   bool allowMultiple) {
  if (!manager) return nullptr;
  if (!manager->_shouldReportAssertInFile(file, line, allowMultiple)) return nullptr;

  Ref<String> reportMessage = sanitizedAssertionMessage(message);
  if (!reportMessage || reportMessage->length() == 0) {
    reportMessage = platform::str("NO_MESSAGE_REPORTED_BY_CLIENT");
  }
  auto fields = platform::MutableDictionary::make();
  if (parameters) {
    parameters->enumerateKeysAndObjects(
        [&](const platform::Id& key, const platform::Id& value, bool&) { fields->setObject(value, key); });
  }
  fields->setObject(platform::str("YES"), platform::str("is_non_fatal"));
  // No message leaves the key out rather than storing a placeholder.
  if (message) fields->setObject(message, platform::str("full_assert_message"));
  auto report = QMAssertInfo::make(reportMessage, platform::cast<platform::Dictionary>(fields->copy()),
                                   isQuickReport);

  // The handler is read under the manager's lock and used after it is released.
  if (auto handler = manager->exceptionHandler()) return handler->writeNonFatalAssertReport(report);
  manager->_scheduleAddUnhandledAssert(report);
  return nullptr;
}

void QMPluginAssertHandler(int32_t flag, const char* file, int32_t line, const Ref<String>& message,
                           const void*, const void*) {
  auto manager = QMAssertManager::sharedManager();
  if (!manager) return;
  std::string text = message ? message->utf8() : std::string();
  text += " (" + std::string(file ? file : "") + ":" + std::to_string(line) + ")";
  (void)QMReportNonFatalAssert(manager, file, line, platform::str(text), nullptr,
                               /*isQuickReport=*/flag == 0, /*allowMultiple=*/false);
}
