// The settable operating-system version; one atomic word so readers on any thread see a whole
// version, never a half-written one.
#include "platform/runtime/os_version.h"

#include <atomic>
#include <cstdint>

namespace platform {
namespace {

// 21 bits per field: far beyond any real version, and the packed form compares like the triple.
constexpr uint64_t kFieldBits = 21;
constexpr uint64_t kFieldMask = (uint64_t{1} << kFieldBits) - 1;

uint64_t clampField(int value) {
  if (value < 0) return 0;
  return static_cast<uint64_t>(value) > kFieldMask ? kFieldMask : static_cast<uint64_t>(value);
}

uint64_t pack(OperatingSystemVersion v) {
  return (clampField(v.majorVersion) << (2 * kFieldBits)) |
         (clampField(v.minorVersion) << kFieldBits) | clampField(v.patchVersion);
}

std::atomic<uint64_t>& current() {
  static std::atomic<uint64_t> value{pack(kDefaultOperatingSystemVersion)};
  return value;
}

}  // namespace

OperatingSystemVersion operatingSystemVersion() {
  uint64_t v = current().load(std::memory_order_acquire);
  return {static_cast<int>(v >> (2 * kFieldBits)), static_cast<int>((v >> kFieldBits) & kFieldMask),
          static_cast<int>(v & kFieldMask)};
}

void setOperatingSystemVersion(OperatingSystemVersion version) {
  current().store(pack(version), std::memory_order_release);
}

bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version) {
  return current().load(std::memory_order_acquire) >= pack(version);
}

}  // namespace platform
