/*
 * Checks how a non-fatal assert travels from the report function or the plugin entry point,
 * through a QMAssertManager, to the exception handler set on that manager. A recording handler
 * keeps each report it receives and signals a semaphore, so a test first waits for the number of
 * writes it expects and then inspects the reports. Three tests make a manager of their own; the
 * last one uses the shared manager and has to take its handler off again. A repeated location is
 * refused, so tests that expect two reports use two different lines.
 */
#include "analytics/non_fatal_assert.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/dispatch/sync.h"

namespace {

using platform::Ref;
using platform::String;
using platform::str;

// Limit for one awaited report, five seconds: a report that does not come fails the test instead
// of hanging it.
constexpr uint64_t kTimeout = 5'000'000'000;  // real nanoseconds

class RecordingHandler final : public QMBreakpadExceptionHandler {
 public:
  platform::Id breakpadExceptionHandler() const override { return nullptr; }
  Ref<String> writeNonFatalAssertReport(const std::shared_ptr<QMAssertInfo>& report) override {
    {
      // The report is stored before the signal, so a woken waiter finds it in the list. The inner
      // scope gives up the mutex first, so that waiter does not block on it.
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
    }
    written_.signal();
    return str("/reports/Config-1");
  }
  // Takes one signal per expected report, then copies the list under the lock. Signals are used up
  // but reports stay: after waitFor(1), waitFor(0) waits for nothing and still returns the first
  // report. A timeout records a failure and returns anyway, so callers check the size before
  // indexing.
  std::vector<std::shared_ptr<QMAssertInfo>> waitFor(size_t count) {
    for (size_t i = 0; i < count; ++i) EXPECT_TRUE(written_.wait(kTimeout));
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<QMAssertInfo>> reports_;
  platform::dispatch::Semaphore written_;
};

std::string field(const std::shared_ptr<QMAssertInfo>& report, const char* key) {
  auto value = platform::cast<String>(report->parameters()->objectForKey(str(key)));
  // The marker separates a parameter that is missing or not a string from one that holds an empty
  // string.
  return value ? value->utf8() : "<none>";
}

TEST(QMReportNonFatalAssert, WritesAtOnceThroughTheHandlerWithTheReportFields) {
  auto manager = std::make_shared<QMAssertManager>();
  auto handler = std::make_shared<RecordingHandler>();
  manager->setExceptionHandler(handler);
  auto callerParameters = platform::mdict({{"extra", "1"}});
  const std::string longMessage(400, 'x');

  // Getting the handler's path back shows that the write took place during the call.
  EXPECT_EQ(QMReportNonFatalAssert(manager, "/src/a.cpp", 7, str(longMessage), callerParameters,
                                   /*isQuickReport=*/true, /*allowMultiple=*/false)->utf8(),
            "/reports/Config-1");
  auto reports = handler->waitFor(1);
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  // The 400 characters are cut to 301 and the 20-character marker follows, 321 in all. The uncut
  // text stays available in full_assert_message.
  EXPECT_EQ(report->message()->utf8(), std::string(301, 'x') + "[TRUNCATED_TOO_LONG]");
  EXPECT_TRUE(report->isQuickReport());
  EXPECT_EQ(field(report, "extra"), "1");
  EXPECT_EQ(field(report, "is_non_fatal"), "YES");
  EXPECT_EQ(field(report, "full_assert_message"), longMessage);
  EXPECT_EQ(callerParameters->count(), 1u);  // the caller's dictionary is copied, not changed

  // The same location again is refused and writes nothing.
  EXPECT_EQ(QMReportNonFatalAssert(manager, "/src/a.cpp", 7, str("again"), nullptr, false, false), nullptr);
  EXPECT_EQ(handler->waitFor(0).size(), 1u);
}

TEST(QMReportNonFatalAssert, EmptyMessageStillReportsWithAPlaceholder) {
  auto manager = std::make_shared<QMAssertManager>();
  auto handler = std::make_shared<RecordingHandler>();
  manager->setExceptionHandler(handler);
  (void)QMReportNonFatalAssert(manager, "/src/b.cpp", 1, str(""), nullptr, false, false);
  (void)QMReportNonFatalAssert(manager, "/src/b.cpp", 2, nullptr, nullptr, false, false);
  auto reports = handler->waitFor(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]->message()->utf8(), "NO_MESSAGE_REPORTED_BY_CLIENT");
  EXPECT_EQ(field(reports[0], "full_assert_message"), "");
  EXPECT_EQ(reports[1]->message()->utf8(), "NO_MESSAGE_REPORTED_BY_CLIENT");
  // A null message leaves the parameter out, while the empty message above is stored as an empty
  // string.
  EXPECT_EQ(field(reports[1], "full_assert_message"), "<none>");
  EXPECT_FALSE(reports[0]->isQuickReport());
}

TEST(QMReportNonFatalAssert, WithoutHandlerTheReportWaitsForOne) {
  auto manager = std::make_shared<QMAssertManager>();
  // With no handler there is no path to return, so null here does not mean that the report was
  // dropped.
  EXPECT_EQ(QMReportNonFatalAssert(manager, "/src/c.cpp", 3, str("early"), nullptr, false, false), nullptr);
  auto handler = std::make_shared<RecordingHandler>();
  manager->setExceptionHandler(handler);
  auto reports = handler->waitFor(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->message()->utf8(), "early");
}

TEST(QMPluginAssertHandler, ReportsToTheSharedManagerWithTheLocationAppended) {
  auto manager = QMAssertManager::sharedManager();
  auto handler = std::make_shared<RecordingHandler>();
  manager->setExceptionHandler(handler);
  // A first argument of 0 gives a quick report and 1 does not. The second call changes that
  // argument and the message, yet is refused, because the location alone decides what counts as a
  // repeat.
  QMPluginAssertHandler(0, "/src/plugin.cpp", 12, str("broken"), nullptr, nullptr);
  QMPluginAssertHandler(1, "/src/plugin.cpp", 12, str("again"), nullptr, nullptr);  // same place
  QMPluginAssertHandler(1, "/src/plugin.cpp", 13, str("other"), nullptr, nullptr);
  auto reports = handler->waitFor(2);
  // Detached before the fatal size check: an early return there would leave this handler on the
  // manager that later tests in the process share.
  manager->setExceptionHandler(nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]->message()->utf8(), "broken (/src/plugin.cpp:12)");
  EXPECT_TRUE(reports[0]->isQuickReport());
  EXPECT_EQ(reports[1]->message()->utf8(), "other (/src/plugin.cpp:13)");
  EXPECT_FALSE(reports[1]->isQuickReport());
}

}  // namespace
