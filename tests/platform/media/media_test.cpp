// Media times compared exactly, movie durations from hostile and well-formed headers, and assets
// loading their duration off the caller's thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/dispatch/sync.h"
#include "platform/files/file_system.h"
#include "platform/media/media_time.h"
#include "platform/media/movie_header.h"
#include "platform/media/url_asset.h"

namespace {

using platform::CMTime;

// Appends the low 32 bits of v, most significant byte first, as movie boxes store numbers. Higher
// bits fall away in the cast, so a 64-bit value takes two calls, high half first.
void put32(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The size field counts its own eight header bytes: a 64-byte body gives a box of 72. Exactly four
// characters of the type are copied, without the terminator.
std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  put32(out, body.size() + 8);
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Up to the end of the duration a version 1 body takes 4 + 16 + 4 + 8 = 32 bytes, the others 4 + 8
// + 4 + 4 = 20. Version 2 is laid out like version 0, so only its version byte can make the reader
// refuse it.
std::vector<uint8_t> mvhd(int version, uint32_t timescale, uint64_t duration) {
  std::vector<uint8_t> body = {static_cast<uint8_t>(version), 0, 0, 0};
  const int timeBytes = version == 1 ? 16 : 8;
  body.insert(body.end(), timeBytes, 0);
  put32(body, timescale);
  if (version == 1) put32(body, duration >> 32);
  put32(body, duration & 0xFFFFFFFF);
  body.insert(body.end(), 80, 0);
  return box("mvhd", body);
}

// The ftyp box is 16 bytes long, so moov starts at offset 16 and its mvhd at 24. The cases below
// that patch or cut the bytes depend on these offsets and on mdat coming last.
std::vector<uint8_t> movie(const std::vector<uint8_t>& header) {
  auto out = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
  auto moov = box("moov", header);
  out.insert(out.end(), moov.begin(), moov.end());
  auto mdat = box("mdat", std::vector<uint8_t>(64, 7));
  out.insert(out.end(), mdat.begin(), mdat.end());
  return out;
}

TEST(MediaTimeTest, ComparesExactlyAndPutsInvalidLast) {
  const CMTime limit = platform::CMTimeMakeWithSeconds(300.0, 60000);
  EXPECT_EQ(limit.value, 18000000);
  EXPECT_EQ(limit.timescale, 60000);
  struct Case {
    CMTime a, b;
    int32_t want;
  };
  // The first three are 299.99, 300 and 300.001 seconds against 300. Their timescales differ, so
  // comparing raw values would order them wrongly: 300001 is less than 18000000. Two invalid times
  // compare equal.
  const Case cases[] = {
      {platform::CMTimeMake(299990, 1000), limit, -1},
      {platform::CMTimeMake(300000, 1000), limit, 0},
      {platform::CMTimeMake(300001, 1000), limit, 1},
      {platform::CMTimeMake(INT64_MAX, 1), platform::CMTimeMake(INT64_MAX, 2), 1},  // no overflow
      {platform::kCMTimeInvalid, limit, 1},
      {limit, platform::kCMTimeInvalid, -1},
      {platform::kCMTimeInvalid, platform::kCMTimeInvalid, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::CMTimeCompare(c.a, c.b), c.want);
  // NaN, a tick count too large for 64 bits and a timescale of zero each give an invalid time
  // rather than a wrong number.
  EXPECT_FALSE(platform::CMTimeIsValid(platform::CMTimeMakeWithSeconds(std::nan(""), 600)));
  EXPECT_FALSE(platform::CMTimeIsValid(platform::CMTimeMakeWithSeconds(1e300, 600)));
  EXPECT_FALSE(platform::CMTimeIsValid(platform::CMTimeMake(1, 0)));
}

TEST(MovieHeaderTest, DurationFromWellFormedAndHostileFiles) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> duration;
    uint32_t timescale = 0;
  };
  auto largeSize = movie(mvhd(0, 600, 1200));
  {
    // The ftyp box written with a 64-bit size (size field 1).
    std::vector<uint8_t> ftyp = {0, 0, 0, 1, 'f', 't', 'y', 'p', 0, 0, 0, 0, 0, 0, 0, 20, 'i', 's', 'o', 'm'};
    // Swaps the 16-byte ftyp for one of 20 bytes: size 1 sends the reader to the eight bytes after
    // the type, which hold 20. Skipping by any other size would miss moov.
    largeSize.erase(largeSize.begin(), largeSize.begin() + 16);
    largeSize.insert(largeSize.begin(), ftyp.begin(), ftyp.end());
  }
  auto toEnd = movie(mvhd(1, 1000, 5000));
  toEnd.resize(toEnd.size() - 72);  // drop mdat; moov becomes the last box, size 0: to the end
  const size_t moovAt = 16;
  toEnd[moovAt] = toEnd[moovAt + 1] = toEnd[moovAt + 2] = toEnd[moovAt + 3] = 0;
  auto truncated = movie(mvhd(1, 1000, 5000));
  // Keeps ftyp, both box headers and 20 bytes of the mvhd body, its version word and times, so the
  // bytes end just before the timescale.
  truncated.resize(16 + 8 + 8 + 20);
  auto oversized = movie(mvhd(0, 1000, 5000));
  // Only the lowest size byte changes: moov grows from 116 to 255 bytes, while 188 are left from
  // its start.
  oversized[16 + 3] = 0xFF;  // moov claims more than the file has
  const std::vector<Case> cases = {
      {"version 0", movie(mvhd(0, 1000, 299990)), 299990, 1000},
      {"version 1", movie(mvhd(1, 90000, 0x1'0000'0000ull)), 0x1'0000'0000ull, 90000},
      {"64-bit box size", largeSize, 1200, 600},
      {"size 0 to the end", toEnd, 5000, 1000},
      {"unknown duration v0", movie(mvhd(0, 1000, 0xFFFFFFFF)), std::nullopt},
      {"unknown duration v1", movie(mvhd(1, 1000, UINT64_MAX)), std::nullopt},
      {"duration over 2^63", movie(mvhd(1, 1000, 0x8000'0000'0000'0000ull)), std::nullopt},
      {"timescale 0", movie(mvhd(0, 0, 10)), std::nullopt},
      {"timescale over 2^31", movie(mvhd(0, 0x80000000u, 10)), std::nullopt},
      {"version 2", movie(mvhd(2, 1000, 10)), std::nullopt},
      {"cut inside mvhd", truncated, std::nullopt},
      {"moov past the end", oversized, std::nullopt},
      {"no moov", box("mdat", std::vector<uint8_t>(40, 0)), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = platform::readMovieDuration(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(got.has_value(), c.duration.has_value());
    if (got) {
      EXPECT_EQ(got->duration, *c.duration);
      EXPECT_EQ(got->timescale, c.timescale);
    }
  }
}

TEST(URLAssetTest, LoadsTheDurationOnAGlobalQueue) {
  char pattern[] = "/tmp/kv-media-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const auto bytes = movie(mvhd(0, 1000, 299990));
  ASSERT_TRUE(platform::fs::writeFile(dir + "/m.mp4", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));

  auto asset = platform::URLAsset::URLAssetWithURL(platform::URL::withString("file://" + dir + "/m.mp4"));
  ASSERT_TRUE(asset);
  platform::dispatch::Semaphore done;
  // Written on the completion's thread before the signal and read after the wait, so the semaphore
  // orders the two accesses.
  std::thread::id completedOn;
  asset->loadValuesAsynchronouslyForKeys({platform::kAVAssetDurationKey}, [&] {
    completedOn = std::this_thread::get_id();
    done.signal();
  });
  ASSERT_TRUE(done.wait(10'000'000'000ull));
  EXPECT_NE(completedOn, std::this_thread::get_id());
  // Dividing 299990 by 1000 rounds to the same double as the literal, so exact equality can hold.
  EXPECT_EQ(platform::CMTimeGetSeconds(asset->duration()), 299.99);

  // Not a file, not a movie, not a file URL: the duration is invalid.
  for (const std::string& text : {"file://" + dir, "file://" + dir + "/missing.mov", std::string("https://example.com/m.mp4")}) {
    EXPECT_FALSE(platform::CMTimeIsValid(platform::URLAsset::URLAssetWithURL(platform::URL::withString(text))->duration()))
        << text;
  }
  (void)platform::fs::removeItem(dir);
}

}  // namespace
