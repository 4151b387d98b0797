// The assertion manager, the report value and message sanitising; contracts in assert_manager.h.
#include "foundation/assert_manager.h"
#include "platform/base/mutex.h"
#include "platform/text/text.h"

#include <cstdio>
#include <utility>

using platform::Ref;
using platform::String;

// --- QMAssertInfo ------------------------------------------------------------------------------

std::shared_ptr<QMAssertInfo> QMAssertInfo::make(Ref<String> message,
                                                 Ref<platform::Dictionary> parameters,
                                                 bool isQuickReport) {
  auto info = std::make_shared<QMAssertInfo>();
  info->message_ = std::move(message);
  info->parameters_ = std::move(parameters);
  info->isQuickReport_ = isQuickReport;
  info->finishInit();
  return info;
}

const foundation::FieldTable& QMAssertInfo::internal_classInfo() {
  static const auto table = foundation::FieldTable::of<QMAssertInfo>({
      foundation::field("message", &QMAssertInfo::message_),
      foundation::field("parameters", &QMAssertInfo::parameters_),
      foundation::field("isQuickReport", &QMAssertInfo::isQuickReport_),
  });
  return table;
}

// --- QMAssertManager ---------------------------------------------------------------------------

std::shared_ptr<QMAssertManager> QMAssertManager::sharedManager() {
  static const auto* manager = new std::shared_ptr<QMAssertManager>(std::make_shared<QMAssertManager>());
  return *manager;
}

QMAssertManager::QMAssertManager()
    : unhandledAssertsQueue_(
          platform::dispatch::Queue::createSerial("com.corvane.loggedAssertionsQueue")) {
  // Tagged with itself so code can tell whether it runs on the assertion queue.
  unhandledAssertsQueue_->setSpecific(unhandledAssertsQueue_.get(), unhandledAssertsQueue_.get());
}

std::weak_ptr<QMAssertManager> QMAssertManager::weakSelf() {
  return std::static_pointer_cast<QMAssertManager>(shared_from_this());
}

bool QMAssertManager::_shouldReportAssertInFile(const char* file, int32_t line,
                                                bool allowMultipleAsserts) {
  std::string key = std::to_string(line) + ":" + (file ? file : "");
  platform::MutexLock lock(lock_);
  const bool seen = loggedAssertions_.count(key) != 0;
  if (seen && !allowMultipleAsserts) return false;
  // Recorded also when repeats are allowed, so a later call without that permission is refused.
  loggedAssertions_.insert(std::move(key));
  return true;
}

std::shared_ptr<QMBreakpadExceptionHandler> QMAssertManager::exceptionHandler() const {
  platform::MutexLock lock(lock_);
  return exceptionHandler_;
}

void QMAssertManager::setExceptionHandler(std::shared_ptr<QMBreakpadExceptionHandler> handler) {
  platform::MutexLock lock(lock_);
  exceptionHandler_ = std::move(handler);
  // Scheduled under the lock, so a flush never sees a handler older than this call's.
  _scheduleFlushUnhandledAsserts();
}

void QMAssertManager::_scheduleAddUnhandledAssert(std::shared_ptr<QMAssertInfo> report) {
  unhandledAssertsQueue_->async([weak = weakSelf(), report = std::move(report)] {
    // A manager that is gone drops the report silently.
    if (auto self = weak.lock()) self->_addUnhandledAssert(report);
  });
}

void QMAssertManager::_addUnhandledAssert(const std::shared_ptr<QMAssertInfo>& report) {
  platform::dispatch::assertOnQueue(*unhandledAssertsQueue_);
  unhandledAsserts_.push_back(report);
  // A handler may have arrived while this report was on its way to the queue.
  _flushUnhandledAsserts();
}

void QMAssertManager::_scheduleFlushUnhandledAsserts() {
  unhandledAssertsQueue_->async([weak = weakSelf()] {
    if (auto self = weak.lock()) self->_flushUnhandledAsserts();
  });
}

void QMAssertManager::_flushUnhandledAsserts() {
  platform::dispatch::assertOnQueue(*unhandledAssertsQueue_);
  auto handler = exceptionHandler();
  if (!handler) return;
  for (const auto& report : unhandledAsserts_) {
    // The writer's result is not needed here; a report leaves the list written or not.
    (void)handler->writeNonFatalAssertReport(report);
  }
  unhandledAsserts_.clear();
}

// --- Message sanitising ------------------------------------------------------------------------

Ref<String> sanitizedAssertionMessage(const Ref<String>& message, size_t limit) {
  if (!message) return nullptr;
  if (message->length() <= limit) return message;
  const std::u16string units = message->utf16();
  const platform::text::Range kept = platform::text::composedCharacterRange(units, {0, limit});
  return platform::str(platform::utf8FromUtf16(std::u16string_view(units).substr(0, kept.length)) +
                       "[TRUNCATED_TOO_LONG]");
}
