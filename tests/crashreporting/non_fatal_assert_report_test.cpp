/*
 * Checks what a non-fatal assert report hands to the crash writer and which value comes back.
 * RecordingWriter stands in for the writer and Handler gives it out, so writeNonFatalAssertReport
 * reaches it through breakpadExceptionHandler() and the tests can then read the recorded
 * arguments. The other cases expect null when there is no writer or when an environment variable
 * turns writing off.
 */
#include "crashreporting/non_fatal_assert_report.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using platform::Ref;
using platform::str;

// Records what it is asked to write and answers with a report dictionary.
class RecordingWriter final : public KVBreakpadExceptionHandler {
 public:
  Ref<platform::Dictionary> writeReport(const Ref<platform::Dictionary>& parameters,
                                        bool synchronous) override {
    written = parameters;
    wasSynchronous = synchronous;
    // Two different paths are returned so that the test can tell that the configuration's path is
    // the one passed on.
    return platform::dict({{"BreakpadConfigFile", "/dumps/Config-AB12"}, {"BreakpadDumpFile", "/dumps/x.dmp"}});
  }
  Ref<platform::Dictionary> written;
  bool wasSynchronous = false;
};

class Handler final : public QMBreakpadExceptionHandler {
 public:
  explicit Handler(platform::Id writer) : writer_(std::move(writer)) {}
  platform::Id breakpadExceptionHandler() const override { return writer_; }
  Ref<platform::String> writeNonFatalAssertReport(const std::shared_ptr<QMAssertInfo>& report) override {
    // The leading :: is needed: inside the class the plain name finds this one-argument member,
    // which hides the free function.
    return ::writeNonFatalAssertReport(report, *this);
  }

 private:
  platform::Id writer_;
};

std::shared_ptr<QMAssertInfo> sampleReport() {
  return QMAssertInfo::make(str("it broke"),
                            platform::dict({{"is_non_fatal", "YES"}, {"full_assert_message", "it broke!"}}),
                            true);
}

TEST(WriteNonFatalAssertReport, WritesTheParametersWithTheMessageAndReturnsTheConfigPath) {
  auto writer = std::make_shared<RecordingWriter>();
  Handler handler(writer);
  EXPECT_EQ(writeNonFatalAssertReport(sampleReport(), handler)->utf8(), "/dumps/Config-AB12");
  ASSERT_TRUE(writer->written);
  EXPECT_TRUE(writer->written->isEqual(*platform::dict({{"is_non_fatal", "YES"},
                                                        {"full_assert_message", "it broke!"},
                                                        {"assert_message", "it broke"}})));
  EXPECT_TRUE(writer->wasSynchronous);
}

TEST(WriteNonFatalAssertReport, WritesNothingWithoutAWriterOrWhenSwitchedOff) {
  Handler withoutWriter(nullptr);
  EXPECT_EQ(writeNonFatalAssertReport(sampleReport(), withoutWriter), nullptr);

  auto writer = std::make_shared<RecordingWriter>();
  Handler handler(writer);
  ::setenv("KV_DISABLE_MINIDUMP_GENERATION", "true", 1);
  // A writer is present here, so the null comes from the variable alone. With "NO" the variable is
  // still set but writing works, so its value decides.
  EXPECT_EQ(writeNonFatalAssertReport(sampleReport(), handler), nullptr);
  ::setenv("KV_DISABLE_MINIDUMP_GENERATION", "NO", 1);
  EXPECT_NE(writeNonFatalAssertReport(sampleReport(), handler), nullptr);
  ::unsetenv("KV_DISABLE_MINIDUMP_GENERATION");
}

}  // namespace
