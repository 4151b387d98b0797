// Bug-report rings, attachments and code formats, and the push-state handler's first annotations.
#include "crashreporting/bug_report_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "crash_test_root.h"
#include "crashreporting/crash_annotations.h"
#include "crashreporting/push_state_handler.h"

namespace {

using ::testing::ElementsAre;
using kv_bug_report_detail::formatArgumentCount;

// The comma operator calls containerRoot, drops its result and yields true, so the call happens
// during static initialisation, before a test runs.
const bool kRootReady = (crash_test::containerRoot(), true);

// What a code format may hold, decided when compiled.
static_assert(formatArgumentCount("plain") == 0);
// The %d, %5.2f and %s take one argument each and %% takes none, which makes 3.
static_assert(formatArgumentCount("%d of %5.2f in %s, 100%%") == 3);
// A result of -1 marks a refused format, as distinct from 0 for one without arguments. %n is
// refused because it writes through its argument.
static_assert(formatArgumentCount("%n") == -1);
// A star would take the width from a further argument.
static_assert(formatArgumentCount("%*d") == -1);
static_assert(formatArgumentCount("trailing %") == -1);
static_assert(formatArgumentCount("%@") == -1);

TEST(BugReportData, ARingKeepsTheNewestLinesThatFit) {
  // With a capacity of 100, two lines of 40 bytes fit and a third would make 120, so the lines of
  // a and b are pushed out. Returning 0 selects the default capacity.
  KVBugReportData data([](const std::string& context) -> size_t { return context == "small" ? 100 : 0; });
  const std::string line(40, 'x');
  for (char c : std::string("abcd")) data.appendToContextWithValue("small", std::string(1, c) + line.substr(1));
  auto kept = data.linesForContext("small");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0][0], 'c');
  EXPECT_EQ(kept[1][0], 'd');
  // Other contexts keep the ring's default; a capacity set later trims at once.
  for (int i = 0; i < 4; ++i) data.appendToContextWithValue("large", line);
  EXPECT_EQ(data.linesForContext("large").size(), 4u);
  // A capacity of 45 leaves room for one line of 40 bytes.
  data.setCapacity(45, "large");
  EXPECT_EQ(data.linesForContext("large").size(), 1u);
  EXPECT_TRUE(data.linesForContext("unknown").empty());
}

TEST(BugReportData, OnlyCodeTextIsAFormat) {
  KVBugReportData data;
  // This text is full of conversions but must come through unchanged, both as a plain value and as
  // the argument of %s. Only the literal in appendToContext is expanded.
  const std::string outside = "%@ %s %n";
  data.appendToContextWithValue("c", outside);
  data.appendToContext("c", "phase %d of %s", 2, outside);
  data.appendToContext("c", "done");
  EXPECT_THAT(data.linesForContext("c"), ElementsAre("%@ %s %n", "phase 2 of %@ %s %n", "done"));
}

TEST(BugReportData, AttachmentsReplaceByKey) {
  KVBugReportData data;
  data.addAttachmentPath("/a", "log");
  data.addAttachmentPath("/b", "log");
  data.addAttachmentPath("/c", "trace");
  EXPECT_EQ(data.attachmentPaths(), (std::map<std::string, std::string>{{"log", "/b"}, {"trace", "/c"}}));
  // Adding attachments does not by itself list a context for the initial request.
  EXPECT_TRUE(data.contextsToUploadWithInitialCreationRequest().empty());
}

TEST(PushStateHandler, ANewHandlerAnnotatesItsStartState) {
  ASSERT_TRUE(kRootReady);
  ASSERT_TRUE(KVExtensionExceptionHandler::sharedExtensionExceptionhandler()->handler());
  auto& store = KVCrashAnnotationStore::shared();
  store.reset();
  auto handler = QMServerPushStateHandler::make();
  // The first annotations are written on the handler's queue, so an empty synchronous block waits
  // until they are in the store.
  handler->queue()->sync([] {});
  EXPECT_EQ(store.annotation("request_since_last_C1"), "-1");
  EXPECT_EQ(store.annotation("request_since_last_canary"), "-1");
  EXPECT_EQ(store.annotation("time_of_last_C1"), "-1");
  EXPECT_EQ(store.annotation("qm_push_phase"), "init");
  store.reset();

  // Gone before its queue runs: nothing is written.
  auto target = platform::dispatch::Queue::createSerial("push-state-test");
  std::promise<void> release;
  // The gate holds the serial queue, so whatever the new handler queues cannot run before reset
  // has dropped it. Without it the write could win the race.
  target->async([gate = release.get_future().share()] { gate.wait(); });
  auto gone = QMServerPushStateHandler::make(target);
  gone.reset();
  release.set_value();
  // Draining the queue first makes the absent annotation mean that nothing was written, not that
  // it is still to come.
  target->sync([] {});
  EXPECT_EQ(store.annotation("qm_push_phase"), std::nullopt);
}

}  // namespace
