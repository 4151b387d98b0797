// The assertion manager, the report value and message sanitising; contracts in assert_manager.h.
#include "foundation/assert_manager.h"
#include "platform/core/mutex.h"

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

namespace {

constexpr size_t kMaximumMessageLength = 301;

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point at `i` and its length in units (a lone surrogate counts as itself).
char32_t codePointAt(const std::u16string& s, size_t i, size_t* units) {
  if (isHighSurrogate(s[i]) && i + 1 < s.size() && isLowSurrogate(s[i + 1])) {
    *units = 2;
    return 0x10000 + ((char32_t(s[i]) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
  }
  *units = 1;
  return s[i];
}

// Code points that never start a composed character sequence: they attach to what precedes them.
bool extendsPrevious(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) ||    // combining diacritical marks
         (c >= 0x1AB0 && c <= 0x1AFF) ||    // combining diacritical marks extended
         (c >= 0x1DC0 && c <= 0x1DFF) ||    // combining diacritical marks supplement
         (c >= 0x20D0 && c <= 0x20FF) ||    // combining marks for symbols
         (c >= 0xFE20 && c <= 0xFE2F) ||    // combining half marks
         (c >= 0xFE00 && c <= 0xFE0F) ||    // variation selectors
         c == 0x200C || c == 0x200D ||      // zero-width non-joiner and joiner
         (c >= 0x1F3FB && c <= 0x1F3FF) ||  // emoji skin-tone modifiers
         (c >= 0xE0020 && c <= 0xE007F) ||  // tag characters (flag sequences)
         (c >= 0xE0100 && c <= 0xE01EF);    // variation selectors supplement
}

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// The end of the composed character sequence that contains unit `last` (exclusive end).
size_t endOfComposedSequence(const std::u16string& s, size_t last) {
  // Find the start of the code point holding `last`, then walk forward code point by code point.
  size_t start = last;
  if (isLowSurrogate(s[start]) && start > 0 && isHighSurrogate(s[start - 1])) --start;
  size_t units = 0;
  char32_t previous = codePointAt(s, start, &units);
  size_t end = start + units;
  // A regional-indicator flag is a pair; count the indicators before this one to know whether it
  // opens a pair.
  size_t indicatorsBefore = 0;
  for (size_t i = start; i >= 2 && isRegionalIndicator(codePointAt(s, i - 2, &units)) && units == 2; i -= 2) {
    ++indicatorsBefore;
  }
  while (end < s.size()) {
    const char32_t next = codePointAt(s, end, &units);
    const bool joins = extendsPrevious(next) || previous == 0x200D ||
                       (isRegionalIndicator(previous) && isRegionalIndicator(next) &&
                        indicatorsBefore % 2 == 0);
    if (!joins) break;
    if (isRegionalIndicator(next)) indicatorsBefore = 1;  // the pair is complete
    previous = next;
    end += units;
  }
  return end;
}

}  // namespace

Ref<String> sanitizedAssertionMessage(const Ref<String>& message) {
  if (!message) return nullptr;
  if (message->length() <= kMaximumMessageLength) return message;
  const std::u16string units = message->utf16();
  const size_t end = endOfComposedSequence(units, kMaximumMessageLength - 1);
  return platform::str(platform::utf8FromUtf16(std::u16string_view(units).substr(0, end)) + "[TRUNCATED_TOO_LONG]");
}
