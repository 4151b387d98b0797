/*
 * Checks when a rate limiter backed by a timestamp file lets an action through, and what it leaves
 * in that file. A test writes or removes the file, calls check with a period in seconds, then
 * compares the answer, the stored text and the logged error. FixedRatelimiter replaces the clock
 * and the random draw, so limits can be tested to the second; the real draw is tested on its own
 * at the end.
 */
#include "rezadivuzizu/storage/ratelimiter.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/files/file_system.h"
#include "rezadivuzizu/storage/store_fixture.h"

namespace rezadivuzizu {
namespace {

constexpr int64_t kNow = 1700000000;
constexpr int64_t kThirtyDays = 2592000;

/// A rate limiter at a fixed time whose sampling answers as told, counting the questions.
class FixedRatelimiter final : public KVRezadiVuzizuRatelimiter {
 public:
  FixedRatelimiter(std::shared_ptr<KVRezadiVuzizuErrorLogger> logger, bool sample)
      : KVRezadiVuzizuRatelimiter(std::move(logger)), sample_(sample) {}
  bool sampleOneIn(uint32_t n) override {
    // Kept so a test can tell a refusal by the draw from one made without asking, and can see the
    // odds that were requested.
    lastN = n;
    ++samples;
    return sample_;
  }
  int samples = 0;
  uint32_t lastN = 0;

 protected:
  // A clock that stands still makes the boundary cases exact and lets a rewritten file be compared
  // with one known number.
  int64_t now() const override { return kNow; }

 private:
  bool sample_;
};

class RatelimiterTest : public testing::StoreTest {
 protected:
  std::string path() const { return root_ + "/ssmc-u.ratelimiter"; }
  std::optional<std::string> stored() const { return platform::fs::readFile(path(), {.maxBytes = 1 << 30}); }
  std::shared_ptr<testing::RecordingErrorLogger> errors_ = std::make_shared<testing::RecordingErrorLogger>();
};

TEST_F(RatelimiterTest, StoredTimes) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    int64_t period;
    bool sample;
    bool allowed;
    std::optional<std::string> after;  // none: checked separately below
    const char* error;
  };
  const std::string now = std::to_string(kNow);
  // With the clock at 1700000000, thirty days back is 1697408000: that time is allowed and
  // replaced by now, while 1697408001 is refused and kept. A time that cannot be accepted is
  // refused too, but overwritten with now, so the next period counts from there. A period below
  // 86400 is refused however old the time is, and an empty file stays empty.
  const Case cases[] = {
      {"exactly one period old", std::to_string(kNow - kThirtyDays), kThirtyDays, true, true, now, ""},
      {"older", "1500000000", kThirtyDays, true, true, now, ""},
      {"one second short", std::to_string(kNow - kThirtyDays + 1), kThirtyDays, true, false,
       std::to_string(kNow - kThirtyDays + 1), ""},
      {"not sampled", "1500000000", kThirtyDays, false, false, "1500000000", ""},
      {"truncated", "1449999999", kThirtyDays, true, false, now, "TimestampTruncatedError"},
      {"earliest accepted", "1450000000", kThirtyDays, true, true, now, ""},
      {"one second ahead", std::to_string(kNow + 1), kThirtyDays, true, false, now, "TimestampTooFarError"},
      {"line end", "1500000000\n", kThirtyDays, true, false, now, "TimestampTruncatedError"},
      {"plus sign", "+1500000000", kThirtyDays, true, false, now, "TimestampTruncatedError"},
      {"overflow", "99999999999999999999", kThirtyDays, true, false, now, "TimestampTruncatedError"},
      {"under a day", "1500000000", 86399, true, false, "1500000000", ""},
      {"one day, never sampled", std::to_string(kNow - 86400), 86400, false, true, now, ""},
      {"empty file", "", kThirtyDays, true, false, "", "CannotReadFileError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::fs::removeItem(path());
    if (c.file) {
      ASSERT_TRUE(platform::fs::writeFile(path(), *c.file));
    }
    auto errors = std::make_shared<testing::RecordingErrorLogger>();
    FixedRatelimiter limiter(errors, c.sample);
    EXPECT_EQ(limiter.check(path(), c.period), c.allowed);
    EXPECT_EQ(stored(), c.after);
    // An empty error text means that no error may be logged at all.
    if (*c.error) {
      ASSERT_EQ(errors->errors.size(), 1u);
      EXPECT_EQ(std::get<0>(errors->errors[0]), c.error);
      EXPECT_EQ(std::get<1>(errors->errors[0]), "KVRezadiVuzizuRatelimiter::check");
    } else {
      EXPECT_TRUE(errors->errors.empty());
    }
  }
}

TEST_F(RatelimiterTest, SamplingIsOneInPeriodOverThreeDays) {
  ASSERT_TRUE(platform::fs::writeFile(path(), "1500000000"));
  FixedRatelimiter limiter(errors_, false);
  EXPECT_FALSE(limiter.check(path(), kThirtyDays));
  // Thirty days divided by three gives odds of one in 10.
  EXPECT_EQ(limiter.lastN, 10u);
  // The refusal above left the old time in place, so this call is due. The draw would still answer
  // no, and the count staying at 1 shows it was not asked.
  EXPECT_TRUE(limiter.check(path(), 86400 * 2));  // periods under three days are not sampled
  EXPECT_EQ(limiter.samples, 1);
}

TEST_F(RatelimiterTest, MissingFileIsCreatedWithinThePeriodAndRefused) {
  // Repeated with the file removed each time, to give a starting time outside the period more
  // chances to show up.
  for (int i = 0; i < 20; ++i) {
    (void)platform::fs::removeItem(path());
    FixedRatelimiter limiter(errors_, true);
    EXPECT_FALSE(limiter.check(path(), kThirtyDays));
    // A missing file is settled before the draw: the call creates it and refuses.
    EXPECT_EQ(limiter.samples, 0);
    int64_t created = KVRezadiVuzizuRatelimiter::parseTimestamp(stored().value_or(""));
    EXPECT_GE(created, kNow - kThirtyDays);
    EXPECT_LE(created, kNow);
  }
  EXPECT_TRUE(errors_->errors.empty());
}

TEST_F(RatelimiterTest, UnwritableFileIsReported) {
  FixedRatelimiter limiter(errors_, true);
  // The parent directory does not exist, so creating the file fails and the system's error text
  // follows the colon directly.
  EXPECT_FALSE(limiter.check(root_ + "/missing-dir/ssmc-u.ratelimiter", kThirtyDays));
  ASSERT_EQ(errors_->errors.size(), 1u);
  EXPECT_EQ(std::get<0>(errors_->errors[0]), "CannotWriteFileError");
  EXPECT_EQ(std::get<2>(errors_->errors[0]), "Failed to set initial timestamp:No such file or directory");
}

TEST(RatelimiterSampling, OneInN) {
  KVRezadiVuzizuRatelimiter limiter(nullptr);
  // Odds of zero or one in one are certain, so neither depends on chance.
  EXPECT_TRUE(limiter.sampleOneIn(0));
  EXPECT_TRUE(limiter.sampleOneIn(1));
  int hits = 0;
  // Each true adds 1. The standard deviation is the root of 10000 x 0.1 x 0.9, which is 30, so the
  // bounds lie more than six of them from 1000.
  for (int i = 0; i < 10000; ++i) hits += limiter.sampleOneIn(10);
  EXPECT_GT(hits, 800);  // about 1000; the bounds are many standard deviations wide
  EXPECT_LT(hits, 1200);
}

}  // namespace
}  // namespace rezadivuzizu
