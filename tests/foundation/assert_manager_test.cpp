#include "foundation/assert_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/sync.h"
#include "platform/text/unicode_test_files.h"

namespace {

using platform::Ref;
using platform::String;
using platform::str;

constexpr uint64_t kTimeout = 5'000'000'000;  // real nanoseconds

// A crash reporter stand-in that records the message of every report written through it.
class RecordingHandler final : public QMBreakpadExceptionHandler {
 public:
  platform::Id breakpadExceptionHandler() const override { return nullptr; }
  Ref<String> writeNonFatalAssertReport(const std::shared_ptr<QMAssertInfo>& report) override {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(report->message()->utf8());
    }
    written_.signal();
    return str("Config-" + report->message()->utf8());
  }
  /// The messages once `count` reports have been written (fails the test on timeout).
  std::vector<std::string> waitFor(size_t count) {
    for (size_t i = 0; i < count; ++i) EXPECT_TRUE(written_.wait(kTimeout));
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
  platform::dispatch::Semaphore written_;
};

std::shared_ptr<QMAssertInfo> report(const std::string& message) {
  return QMAssertInfo::make(str(message), platform::dict({{"is_non_fatal", "YES"}}), false);
}

TEST(QMAssertManager, ReportsEachLocationOnceUnlessRepeatsAreAllowed) {
  auto manager = std::make_shared<QMAssertManager>();
  EXPECT_TRUE(manager->_shouldReportAssertInFile("/src/a.cpp", 10, false));
  EXPECT_FALSE(manager->_shouldReportAssertInFile("/src/a.cpp", 10, false));
  // The location, not the file or the line alone, decides.
  EXPECT_TRUE(manager->_shouldReportAssertInFile("/src/a.cpp", 11, false));
  EXPECT_TRUE(manager->_shouldReportAssertInFile("/src/b.cpp", 10, false));

  EXPECT_TRUE(manager->_shouldReportAssertInFile("/src/c.cpp", 1, true));
  EXPECT_TRUE(manager->_shouldReportAssertInFile("/src/c.cpp", 1, true));
  // Repeats allowed earlier still recorded the location.
  EXPECT_FALSE(manager->_shouldReportAssertInFile("/src/c.cpp", 1, false));
}

TEST(QMAssertManager, WaitingReportsAreWrittenInOrderWhenAHandlerArrives) {
  auto manager = std::make_shared<QMAssertManager>();
  for (const char* m : {"first", "second", "third"}) manager->_scheduleAddUnhandledAssert(report(m));

  auto handler = std::make_shared<RecordingHandler>();
  manager->setExceptionHandler(handler);
  EXPECT_EQ(manager->exceptionHandler(), handler);
  EXPECT_EQ(handler->waitFor(3), (std::vector<std::string>{"first", "second", "third"}));

  // The list is empty now: a later handler receives only what is added after it.
  manager->setExceptionHandler(nullptr);
  auto later = std::make_shared<RecordingHandler>();
  manager->setExceptionHandler(later);
  manager->_scheduleAddUnhandledAssert(report("fourth"));
  EXPECT_EQ(later->waitFor(1), std::vector<std::string>{"fourth"});
  EXPECT_EQ(handler->waitFor(0).size(), 3u);
}

TEST(QMAssertManager, ReportsWaitAgainAfterTheHandlerIsRemoved) {
  auto manager = std::make_shared<QMAssertManager>();
  auto handler = std::make_shared<RecordingHandler>();
  manager->setExceptionHandler(handler);
  manager->setExceptionHandler(nullptr);
  manager->_scheduleAddUnhandledAssert(report("kept"));
  auto next = std::make_shared<RecordingHandler>();
  manager->setExceptionHandler(next);
  EXPECT_EQ(next->waitFor(1), std::vector<std::string>{"kept"});
  EXPECT_TRUE(handler->waitFor(0).empty());
}

TEST(QMAssertManager, SharedManagerIsOneInstance) {
  EXPECT_EQ(QMAssertManager::sharedManager(), QMAssertManager::sharedManager());
  EXPECT_NE(QMAssertManager::sharedManager(), nullptr);
}

TEST(QMAssertInfo, EqualityCoversItsThreeFields) {
  auto params = platform::dict({{"k", "v"}});
  auto a = QMAssertInfo::make(str("m"), params, true);
  EXPECT_TRUE(a->isEqual(*QMAssertInfo::make(str("m"), platform::dict({{"k", "v"}}), true)));
  EXPECT_FALSE(a->isEqual(*QMAssertInfo::make(str("m"), params, false)));
  EXPECT_FALSE(a->isEqual(*QMAssertInfo::make(str("n"), params, true)));
  EXPECT_FALSE(a->isEqual(*QMAssertInfo::make(str("m"), platform::dict({}), true)));
  EXPECT_EQ(a->hash(), QMAssertInfo::make(str("m"), params, true)->hash());
}

// --- Message sanitising ----------------------------------------------------------------------

std::string repeat(size_t n, char c = 'a') { return std::string(n, c); }

TEST(SanitizedAssertionMessage, CutsAt301UnitsWithoutSplittingAComposedCharacter) {
  const std::string grin = "\xF0\x9F\x98\x80";           // U+1F600, a surrogate pair
  const std::string acute = "\xCC\x81";                   // U+0301 combining acute accent
  const std::string zwj = "\xE2\x80\x8D";                 // U+200D zero-width joiner
  const std::string heart = "\xE2\x9D\xA4";               // U+2764
  const std::string frFlag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two regional indicators
  struct Case {
    const char* name;
    std::string message;
    std::string kept;  // empty: returned unchanged
  };
  const Case cases[] = {
      {"exactly 301 units", repeat(301), ""},
      {"302 units", repeat(302), repeat(301)},
      {"pair across the cut", repeat(300) + grin + "tail", repeat(300) + grin},
      {"pair just before the cut", repeat(299) + grin + "tail", repeat(299) + grin},
      {"combining mark after the cut", repeat(301) + acute + "tail", repeat(301) + acute},
      {"joined emoji across the cut", repeat(300) + grin + zwj + heart + "tail",
       repeat(300) + grin + zwj + heart},
      {"flag across the cut", repeat(299) + frFlag + "tail", repeat(299) + frFlag},
      {"flag ending at the cut", repeat(297) + frFlag + frFlag + "tail", repeat(297) + frFlag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = str(c.message);
    auto result = sanitizedAssertionMessage(message);
    if (c.kept.empty()) {
      EXPECT_EQ(result, message);
    } else {
      EXPECT_EQ(result->utf8(), c.kept + "[TRUNCATED_TOO_LONG]");
    }
  }
  EXPECT_EQ(sanitizedAssertionMessage(nullptr), nullptr);
}

// Where cutting one line of GraphemeBreakTest.txt with the message rule, the limit moved to each
// of its offsets, keeps a part other than the text up to the first boundary the line marks at or
// after the limit (empty: nowhere). The two boundary lists are parallel (UTF-16 and UTF-8).
std::string cutMismatch(const unicode_test_files::GraphemeBreakCase& c) {
  const auto message = str(c.utf8);
  for (size_t limit = 0; limit <= c.utf16.size(); ++limit) {
    const std::string result = sanitizedAssertionMessage(message, limit)->utf8();
    if (limit == c.utf16.size()) {
      if (result != c.utf8) return "changed at its own length";
      continue;
    }
    const auto& units = c.utf16Boundaries;
    const size_t boundary = static_cast<size_t>(std::lower_bound(units.begin(), units.end(), limit) - units.begin());
    if (result != c.utf8.substr(0, c.utf8Boundaries[boundary]) + "[TRUNCATED_TOO_LONG]")
      return "limit " + std::to_string(limit) + " kept " + result;
  }
  return "";
}

// Lines of GraphemeBreakTest.txt whose clusters a list of joining characters gets wrong: what
// follows a joiner, marks after controls, CR LF, spacing marks, Hangul syllable sequences,
// prepended characters, emoji and regional-indicator sequences.
constexpr const char* kCutLines[] = {
    "\u00F7 0061 \u00D7 200D \u00F7 2701 \u00F7",
    "\u00F7 000D \u00F7 0308 \u00F7 000A \u00F7",
    "\u00F7 000D \u00D7 000A \u00F7 0061 \u00F7 000A \u00F7 0308 \u00F7",
    "\u00F7 0061 \u00D7 0903 \u00F7 0062 \u00F7",
    "\u00F7 1100 \u00D7 AC00 \u00F7",
    "\u00F7 AC01 \u00D7 11A8 \u00F7 1100 \u00F7",
    "\u00F7 0061 \u00F7 0600 \u00D7 0062 \u00F7",
    "\u00F7 1F476 \u00D7 1F3FF \u00D7 0308 \u00D7 200D \u00D7 1F476 \u00D7 1F3FF \u00F7",
    "\u00F7 0061 \u00F7 1F1E6 \u00D7 1F1E7 \u00F7 1F1E8 \u00D7 1F1E9 \u00F7 0062 \u00F7",
};

TEST(SanitizedAssertionMessage, CutsOnTheGraphemeBreakTestBoundaries) {
  for (const char* line : kCutLines) {
    const auto c = unicode_test_files::parseGraphemeBreakLine(line);
    ASSERT_TRUE(c) << line;
    EXPECT_EQ(cutMismatch(*c), "") << line;
  }
}

TEST(SanitizedAssertionMessage, CutsOnTheBoundariesOfTheWholeGraphemeBreakTestFile) {
  const auto file = unicode_test_files::caseLines(unicode_test_files::graphemeBreakTestPath());
  ASSERT_EQ(file.problem, "");
  for (const std::string& line : file.lines) {
    const auto c = unicode_test_files::parseGraphemeBreakLine(line);
    ASSERT_TRUE(c) << line;
    EXPECT_EQ(cutMismatch(*c), "") << line;
  }
}

}  // namespace
