// Per-marker sampling answers, the CRC-32 that turns a shared sampling key into the same decision
// on every client, and the default metadata masks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvern::perflogger {

/// A delegate's sampling answer for one marker id.
struct MRKSamplingConfig {
  int32_t method = 0;        // see MRKSamplingMethod
  int32_t sampleRate = 0;    // one in N; negative counts as 0 (never)
  uint8_t sampleSource = 0;  // where the answer came from; kMRKSampleSourceForced when the engine forced it
  uint64_t metadataMask = 0;  // bit i-1 set: the metadata provider with bit number i is wanted
};

/// Sampling method codes. Codes above 9 have no name.
enum MRKSamplingMethod : int32_t {
  kMRKMissingConfig = 0,
  kMRKAlwaysOn = 1,
  kMRKRandomSampling = 2,
  kMRKPerSession = 3,
  kMRKPerUser = 4,        // in when the rate is at least 1, no draw
  kMRKBlockListed = 5,    // the marker is not logged at all, whatever other delegates answer
  kMRKUnset = 6,
  kMRKBlockListeners = 7, // sampled as random, and no listener follows the marker
  kMRKOutsideSampling = 8, // in when the rate is at least 1, no draw
  kMRKClientFallback = 9,
};
inline constexpr uint8_t kMRKSampleSourceForced = 7;

/// The name a finished marker reports for a method ("missing_config" ... "client_fallback"), or
/// null above 9.
[[nodiscard]] const char* mrkSamplingMethodName(int32_t method);

/// CRC-32 of ISO-HDLC / IEEE 802.3 (zlib's crc32 from an initial 0).
[[nodiscard]] uint32_t mrkCrc32(const void* bytes, size_t length);
/// The CRC-32 of the four bytes of `value` in little-endian order.
[[nodiscard]] uint32_t mrkCrc32OfInt32(int32_t value);
/// `crc` advanced over `length` zero bytes, XORed with `xorValue`: zlib's
/// crc32_combine(crc, xorValue, length). These three are the platform's zlib CRC-32.
[[nodiscard]] uint32_t mrkCrc32ExtendZeros(uint32_t crc, uint32_t xorValue, uint64_t length);

/// Which metadata providers the product wants per marker id, by default.
class DefaultMetadataProviderConfiguration {
 public:
  virtual ~DefaultMetadataProviderConfiguration() = default;
  /// The mask for a marker id; 0 for ids not listed.
  [[nodiscard]] virtual uint64_t metadataMask(int32_t markerId) const;
};

}  // namespace halvern::perflogger
