/*
 * Checks analytics trace entries from the builders that produce them to the lines that reach the
 * debug sink. Entries are first built directly and compared by message, tag and details; then
 * builder callables are handed to the emitter, and the captured lines show which of them ran. The
 * last test builds upload records and searches their content for identity values. The debug switch
 * and the captured lines are state shared through analytics_test, so the fixture resets them
 * around a test, and a test that expects output opens the sink first.
 */
#include "analytics/trace_entries.h"

#include <gtest/gtest.h>

#include <set>

#include "analytics/analytics_test_plugins.h"
#include "platform/formats/json.h"

namespace {

class TraceEntriesTest : public ::testing::Test {
 protected:
  // Reset on the way in as well as out: the tests below start from a closed sink and an empty line
  // list, whatever ran earlier in the same process.
  void SetUp() override { analytics_test::reset(); }
  void TearDown() override { analytics_test::reset(); }
};

// The set counts distinct messages while perTag counts entries, repeats included. Both come to 54,
// so no two entries share a message.
TEST_F(TraceEntriesTest, CatalogueHoldsFiftyFourDistinctEntries) {
  std::set<std::string> messages;
  std::map<std::string, int> perTag;
  // The cast needs the enumerators to run from 0 to the count minus one without gaps.
  for (size_t i = 0; i < kKVAnalyticsFixedTraceCount; ++i) {
    const KVAnalyticsTraceEntry entry = KVAnalyticsTraceEntryFor(static_cast<KVAnalyticsTrace>(i));
    messages.insert(entry.message);
    ++perTag[entry.tag];
    // ASSERT rather than EXPECT, because the next line dereferences details.
    ASSERT_TRUE(entry.details);
    EXPECT_EQ(entry.details->count(), 0u);
    EXPECT_FALSE(entry.duringStartup);
  }
  // The entries whose message depends on arguments are not reachable through the enum, so they are
  // built by hand. These six and the fixed ones make up the 54, which puts the fixed count at 48.
  for (const KVAnalyticsTraceEntry& entry :
       {KVAnalyticsStorePathSetupTrace("/db"), KVAnalyticsLogQueueSetupTrace(true, true),
        KVAnalyticsLogQueueSetupTrace(false, false), KVAnalyticsLogQueueSuspensionTrace(true, 1500),
        KVAnalyticsLogQueueSuspensionTrace(false, 10000), KVAnalyticsStartupEventTrace("app_launch")}) {
    messages.insert(entry.message);
    ++perTag[entry.tag];
  }
  EXPECT_EQ(messages.size(), 54u);
  // 10 + 13 + 24 + 6 + 1 = 54. A new entry changes its tag's number here and the total above.
  EXPECT_EQ(perTag, (std::map<std::string, int>{{"KVAnalyticsCoreLogger", 10},
                                                {"KVAnalyticsBatchUploader", 13},
                                                {"KVAnalyticsUnifiedEventStore", 24},
                                                {"LogQueue", 6},
                                                {"Captured Startup event", 1}}));
  EXPECT_EQ(KVAnalyticsTraceEntryFor(KVAnalyticsTrace::InitStarted).message, "Init Started");
  EXPECT_EQ(KVAnalyticsTraceEntryFor(KVAnalyticsTrace::QueueResumed).message, "Queue Resumed");
  EXPECT_EQ(KVAnalyticsStorePathSetupTrace("/db").message, "Init - Store Path Setup complete at /db");
  // The first flag picks Started or Completed, the second High or Low.
  EXPECT_EQ(KVAnalyticsLogQueueSetupTrace(true, true).message, "Setup Started, Priority: High");
  EXPECT_EQ(KVAnalyticsLogQueueSetupTrace(false, false).message, "Setup Completed, Priority: Low");
  // The duration goes in as milliseconds and is printed as seconds with six decimals: 1500 becomes
  // 1.500000.
  EXPECT_EQ(KVAnalyticsLogQueueSuspensionTrace(true, 1500).message, "Queue Suspending for 1.500000 seconds");
  EXPECT_EQ(KVAnalyticsLogQueueSuspensionTrace(false, 10000).message, "Queue Suspended for 10.000000 seconds");
}

// The builders count their own runs, so the test can tell an entry that was never built from one
// that was built and then dropped.
TEST_F(TraceEntriesTest, EntriesAreBuiltOnlyForAnOpenDebugSinkAndCarryTheStartupTag) {
  int built = 0;
  auto resuming = [&] {
    ++built;
    KVAnalyticsTraceEntry entry = KVAnalyticsTraceEntryFor(KVAnalyticsTrace::QueueResuming);
    // Catalogue entries come with the flag false, so it is set by hand; the emitter turns it into
    // the "Startup: " prefix in front of the tag.
    entry.duringStartup = true;
    return entry;
  };
  KVAnalyticsEmitTraceEntry(resuming);
  KVAnalyticsLogStoreHealthEvent([&] {
    ++built;
    return KVAnalyticsUploadFailureTrace("{}");
  });
  EXPECT_EQ(built, 0);

  analytics_test::setDebugEnabled(true);
  KVAnalyticsEmitTraceEntry(resuming);
  KVAnalyticsEmitTraceEntry([] { return KVAnalyticsTraceEntryFor(KVAnalyticsTrace::QueueResumed); });
  KVAnalyticsEmitTraceEntry(resuming, true);  // verbose: dropped while verbose health logs are off
  // Of the three calls, the first runs the counting builder, the second uses a builder that does
  // not count, and the verbose one is dropped before its builder runs.
  EXPECT_EQ(built, 1);
  EXPECT_EQ(analytics_test::debugLines(),
            (std::vector<std::string>{"Startup: LogQueue|Queue Resuming|0", "LogQueue|Queue Resumed|0"}));
}

TEST_F(TraceEntriesTest, TheExtensionFlushNotesGoThroughTheEmitter) {
  // If this early note were kept back and written later, it would show up as an extra line in the
  // list below.
  KVAnalyticsNoteProcessedExtensionEvents();  // debug sink closed: nothing
  analytics_test::setDebugEnabled(true);
  KVAnalyticsNoteInitiatedFlush();
  KVAnalyticsNoteProcessedExtensionEvents();
  EXPECT_EQ(analytics_test::debugLines(),
            (std::vector<std::string>{"KVAnalyticsCoreLogger|Initiated Flush (Upload)|0",
                                      "KVAnalyticsCoreLogger|Processed Extension events|0"}));
}

TEST_F(TraceEntriesTest, UploadRecordsCarryTheContentWithoutIdentities) {
  // Identities sit at several depths: beside the batches, in a batch's user object, and inside
  // data, which is itself JSON held in a string. The redactor has to parse that inner text too.
  const std::string payload =
      R"({"app_id":"a1","device_id":"D-1","claim":"hmac","batches":[{"user":{"uid":"42","app_uid":"7"},)"
      R"("data":"{\"family_device_id\":\"F\",\"name\":\"e\"}","analytics_claim":"c"}]})";
  KVAnalyticsRequestContext context;
  context.uploadMetadata.numberOfEventsInUpload = 3;
  context.uploadMetadata.uploadByteSize = 120;
  context.payload = platform::str(payload);
  const KVAnalyticsUploadTraceRecord success = KVAnalyticsUploadSuccessTrace(context);
  EXPECT_EQ(success.message, "upload success - 3 events, size = 120 Bytes");
  EXPECT_EQ(success.tag, "Uploaded");
  auto events = platform::cast<platform::Array>(success.details->objectForKey("events"));
  ASSERT_TRUE(events);  // no event names: an empty array, not a missing member
  EXPECT_EQ(events->count(), 0u);
  EXPECT_GT(success.time, 0);
  EXPECT_EQ(success.metadata.requestedLatency, 300);

  const std::string content = platform::describe(success.details->objectForKey("upload_content"));
  // Short values are searched for with their quotes, since a bare c would also match the word
  // batches. F carries backslashes as well, because data is printed as an escaped string.
  for (const char* secret : {"D-1", "hmac", "42", "\"7\"", "\\\"F\\\"", "\"c\""}) {
    EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << content;
  }
  // What is not an identity has to survive, so a redactor that drops the whole content fails here.
  // The name check also proves that the inner JSON is printed in the escaped form the search for F
  // relies on.
  EXPECT_NE(content.find("a1"), std::string::npos);
  EXPECT_NE(content.find("\\\"name\\\":\\\"e\\\""), std::string::npos) << content;

  // The failure record takes the payload text itself, not a request context, yet must arrive at
  // the same redacted content.
  const KVAnalyticsUploadTraceRecord failure = KVAnalyticsUploadFailureTrace(payload);
  EXPECT_EQ(failure.message, "failed_batch_upload_content");
  EXPECT_EQ(failure.tag, "ANALYTICS_HEALTH_DATA");
  EXPECT_EQ(platform::describe(failure.details->objectForKey("upload_content")), content);
  // Text that does not parse has no members to pick out, so it is replaced as a whole.
  EXPECT_EQ(KVAnalyticsRedactUploadContent("not json device_id=5"), "<redacted>");
  EXPECT_EQ(KVAnalyticsRedactUploadContent(""), "");

  // The user ID becomes part of the tag, while the configuration goes into details.
  const KVAnalyticsUploadTraceRecord sampling = KVAnalyticsSamplingResponseTrace("u1", platform::dict({{"e", 0}}));
  EXPECT_EQ(sampling.message, "SAMPLING_RESPONSE_DATA");
  EXPECT_EQ(sampling.tag, "samplingConfig_for_user_id_u1");
  EXPECT_TRUE(sampling.details->objectForKey("sampling_config"));
}

}  // namespace
