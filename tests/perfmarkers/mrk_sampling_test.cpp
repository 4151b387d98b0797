// Sampling at marker start: the CRC-32 functions against zlib, and each method's decision.
#include "perfmarkers/mrk_sampling.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "perfmarkers/mrk_engine.h"
#include "perfmarkers/mrk_recording_listener.h"

using namespace halvern::perflogger;

namespace {

// Gives the same configuration for every marker id. The field is public so that a test can change
// the decision after the delegate has been added to an engine.
class FixedDelegate final : public MRKDelegate {
 public:
  explicit FixedDelegate(MRKSamplingConfig config) : config(config) {}
  MRKSamplingConfig samplingConfig(int32_t) override { return config; }
  void logMarker(const internal::QuickEvent&, const MRKSamplingConfig&) override {}
  MRKSamplingConfig config;
};

std::shared_ptr<FixedDelegate> delegate(int32_t method, int32_t rate) {
  return std::make_shared<FixedDelegate>(MRKSamplingConfig{method, rate, 0, 0});
}

// What selectSamplers decided: the delegate entries' count and the listeners' count, or -1, -1
// when no record was made.
std::pair<int, int> select(MRK& engine, int32_t markerId, std::string_view key = {}, bool force = false) {
  internal::QuickEvent* record = engine.eventLogger->selectSamplers(markerId, 0, force, key);
  // Null means that neither a delegate nor a listener wants the marker, or that something blocked
  // it. The -1 pair keeps this apart from a record with a count of zero on one side.
  if (!record) return {-1, -1};
  // The counts are taken before the record goes back to the pool, since it must not be read after
  // that.
  std::pair<int, int> out{static_cast<int>(record->delegateEntries.size()), static_cast<int>(record->listeners.size())};
  engine.eventLogger->pool().give(record);
  return out;
}

}  // namespace

TEST(MarkerCrc, MatchesZlib) {
  const std::string check = "123456789";
  // 0xCBF43926 is the standard check value of CRC-32 for these nine digits.
  EXPECT_EQ(mrkCrc32(check.data(), check.size()), 0xCBF43926u);
  EXPECT_EQ(mrkCrc32(nullptr, 0), 0u);

  // The fixed seed makes a failure repeat with the same inputs.
  std::mt19937_64 random(46);
  for (int i = 0; i < 200; ++i) {
    std::string bytes(random() % 300, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    const auto expected = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    ASSERT_EQ(mrkCrc32(bytes.data(), bytes.size()), expected);

    const auto value = static_cast<int32_t>(random());
    // The value is laid out low byte first by shifting, so the expected checksum is the same
    // whatever the host's byte order.
    const unsigned char le[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                 static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    ASSERT_EQ(mrkCrc32OfInt32(value), static_cast<uint32_t>(crc32(0, le, 4)));

    // Any two 32-bit values will do, because combining works on the checksums and the length alone
    // and never needs the data.
    const auto a = static_cast<uint32_t>(random()), b = static_cast<uint32_t>(random());
    // Small lengths exercise the byte steps, large ones every word power.
    const uint64_t length = i % 3 == 0 ? random() % 9 : random() % (uint64_t{1} << 40);
    ASSERT_EQ(mrkCrc32ExtendZeros(a, b, length),
              static_cast<uint32_t>(crc32_combine64(a, b, static_cast<z_off64_t>(length))))
        << "length " << length;
  }
}

TEST(MarkerSampling, MethodsDecideWithoutADrawWhereTheyMust) {
  // Each pair has a certain outcome. Random sampling appears only with rate 1, which always
  // records, and with 0 or below, which never does; a rate such as 10 would leave the result to
  // chance. Per-user with rate 7 must record every time, not one time in seven.
  struct Case {
    int32_t method, rate;
    int expectedDelegates;  // -1: no record at all
  } cases[] = {
      {kMRKPerUser, 0, -1},         {kMRKPerUser, 7, 1},        {kMRKOutsideSampling, 3, 1},
      {kMRKOutsideSampling, 0, -1}, {kMRKRandomSampling, 1, 1}, {kMRKRandomSampling, 0, -1},
      {kMRKRandomSampling, -4, -1}, {kMRKAlwaysOn, 1, 1},       {kMRKBlockListed, 1, -1},
      {kMRKMissingConfig, 1, 1},    {42, 1, 1},
  };
  for (const auto& c : cases) {
    // Delegates add up on an engine, so each case needs its own.
    MRK engine;
    engine.addDelegate(delegate(c.method, c.rate));
    EXPECT_EQ(select(engine, 0x10001).first, c.expectedDelegates) << "method " << c.method << " rate " << c.rate;
  }
}

TEST(MarkerSampling, AKeyDecidesByItsCrc) {
  MRK engine;
  engine.addDelegate(delegate(kMRKRandomSampling, 10));
  for (int i = 0; i < 100; ++i) {
    const std::string joinId = "join-" + std::to_string(i);
    // With rate 10, a key is kept when its checksum divides evenly by 10, so no random draw is
    // involved and the same key gives the same answer wherever it is asked.
    const bool expected = mrkCrc32(joinId.data(), joinId.size()) % 10 == 0;
    EXPECT_EQ(select(engine, 0x10001, joinId).first == 1, expected) << joinId;
    EXPECT_EQ(engine.markerStartForJoin(0x10001, joinId, 0, i, -1), expected) << "a second client agrees";
  }
}

TEST(MarkerSampling, ForceAndForceSampling) {
  MRK engine;
  auto missing = delegate(kMRKMissingConfig, 0);
  engine.addDelegate(missing);
  EXPECT_EQ(select(engine, 1).first, -1);
  // The force argument gets a record for this one call, although the configuration is missing and
  // its rate is 0.
  EXPECT_EQ(select(engine, 1, {}, /*force=*/true).first, 1);
  engine.setForceSampling(true);
  // The switch reaches a delegate that was added before it was set.
  EXPECT_TRUE(missing->forceSampling);
  // Random sampling at rate 0 would never record, so the record below can only come from the
  // engine's switch, as the call itself passes false. The method and rate are replaced, while the
  // mask 0x5 comes through unchanged.
  missing->config = {kMRKRandomSampling, 0, 3, 0x5};
  internal::QuickEvent* record = engine.eventLogger->selectSamplers(1, 0, false, {});
  ASSERT_TRUE(record);
  // The configuration is copied out, so it stays valid after the record is given back.
  const MRKSamplingConfig decided = record->delegateEntries.at(0).config;
  EXPECT_EQ(decided.method, kMRKAlwaysOn);
  EXPECT_EQ(decided.sampleRate, 1);
  EXPECT_EQ(decided.sampleSource, kMRKSampleSourceForced);
  EXPECT_EQ(decided.metadataMask, 0x5u);
  engine.eventLogger->pool().give(record);
  missing->config.method = kMRKBlockListed;
  EXPECT_EQ(select(engine, 1).first, -1) << "forcing never overrides a block list";
}

TEST(MarkerSampling, BlockListAndBlockListenersOverruleOthers) {
  auto listener = std::make_shared<MRKRecordingListener>();
  {
    MRK engine;
    engine.addDelegate(delegate(kMRKAlwaysOn, 1));
    // The block list comes second on purpose: the delegate before it has already said yes, and the
    // whole record must still be dropped, listener included.
    engine.addDelegate(delegate(kMRKBlockListed, 1));
    engine.addListener(listener, {0});
    EXPECT_EQ(select(engine, 7), std::make_pair(-1, -1)) << "method 5 after a sampled-in delegate";
  }
  {
    MRK engine;
    // With rate 0 this delegate adds no entry, and the listener alone would have been enough for a
    // record, as the next block shows. The missing record is therefore the method's doing.
    engine.addDelegate(delegate(kMRKBlockListeners, 0));  // sampled out, still keeps listeners away
    engine.addListener(listener, {0});
    EXPECT_EQ(select(engine, 7), std::make_pair(-1, -1));
  }
  {
    MRK engine;
    engine.addListener(listener, {0});
    engine.addListener(std::make_shared<MRKRecordingListener>(), {});
    engine.addListener(std::make_shared<MRKRecordingListener>(), {7, 9});
    // A null listener must not be counted; with {0} it would otherwise raise both counts below by
    // one.
    engine.addListener(nullptr, {0});
    EXPECT_EQ(select(engine, 7), std::make_pair(0, 2)) << "{0} follows all, {} none, {7, 9} id 7";
    // Id 8 is not in {7, 9}, so only the {0} listener is left.
    EXPECT_EQ(select(engine, 8), std::make_pair(0, 1));
  }
}

TEST(MarkerSampling, NamesAndDefaultMasks) {
  EXPECT_STREQ(mrkSamplingMethodName(0), "missing_config");
  EXPECT_STREQ(mrkSamplingMethodName(9), "client_fallback");
  EXPECT_EQ(mrkSamplingMethodName(10), nullptr);
  DefaultMetadataProviderConfiguration masks;
  // 0xA00C7 is module 10, number 199. Its mask needs 40 bits, so it would not survive a 32-bit
  // type.
  EXPECT_EQ(masks.metadataMask(0xA00C7), 0x80160C008Fu);
  EXPECT_EQ(masks.metadataMask(0x2840001), 0x40009u);
  EXPECT_EQ(masks.metadataMask(0x11B0003), 0x6u);
  // An id without a default mask gets 0.
  EXPECT_EQ(masks.metadataMask(0x10001), 0u);
}
