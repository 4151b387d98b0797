// libFuzzer target: the unified store's payload decoder over hostile stored bytes. The first
// byte picks the compression type (0, 1 or 2) and the encoding settings; the rest is the stored
// value. Decoding must never crash or exceed its cap, plain values must come back unchanged, and
// whatever the encoder makes of the bytes must decode back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analytics/store/unified_event_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string_view stored(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr size_t kCap = 1 << 20;
  auto decoded = KVAnalyticsUnifiedStoreDecodePayload(stored, selector % 3, kCap);
  if (decoded && decoded->size() > kCap && selector % 3 != 0) std::abort();
  if (selector % 3 == 0 && !stored.starts_with(kKVAnalyticsCompressedPayloadPrefix) && decoded != std::string(stored)) {
    std::abort();
  }

  KVAnalyticsExperimentValues settings;
  settings.storeOptions = (selector & 0x10) ? KVAnalyticsStoreOptionCompressPayloads : 0;
  settings.disableBase64EncodingOfCompressedPayload = (selector & 0x20) != 0;
  auto encoded = KVAnalyticsUnifiedStoreEncodePayload(stored, settings);
  if (!encoded) return 0;
  auto back = KVAnalyticsUnifiedStoreDecodePayload(encoded->bytes, static_cast<int64_t>(encoded->compressionType), kCap);
  // A plain value that happens to start with the prefix is the one form that cannot round-trip.
  if (!(encoded->compressionType == 0 && encoded->bytes == stored && stored.starts_with(kKVAnalyticsCompressedPayloadPrefix)) &&
      back != std::string(stored)) {
    std::abort();
  }
  return 0;
}
