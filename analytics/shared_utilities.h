// Small process-wide helpers that analytics, the marker engine and their neighbours share: number
// bridging and comparison, the live names of a weak registration list, a retrying call, per-state
// counters, a start flag, the per-file-name size allowance and a growable byte buffer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"

/// The null object answers itself; a number or a string answers a number of its integer value
/// (a string by the platform's prefix rule); anything else, and nil, answers nil.
[[nodiscard]] platform::Id KVNumberBridge(const platform::Id& value);

/// -1, 0 or 1 as the 32-bit integer value of `a` is smaller than, equal to or greater than `b`'s.
[[nodiscard]] int KVCompareIntegerValues(const platform::Number& a, const platform::Number& b);

/// A process-wide list of weakly held registrations (the marker engine's listeners and the like).
/// Thread-safe.
class KVWeakRegistrationList {
 public:
  void add(const std::shared_ptr<platform::Object>& object);
  /// The class names of the registrations still alive, in the order they were added.
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  mutable platform::Mutex mutex_;
  std::vector<std::weak_ptr<platform::Object>> entries_ KV_GUARDED_BY(mutex_);
};

/// Calls `step` once; while it answers non-zero, calls it again until it answers zero. Returns the
/// first answer.
int KVRunUntilDone(const std::function<int()>& step);

/// Three 64-bit counters, one per state 0, 1 and 2 (the upload-progress byte counters of network
/// tasks).
using KVStateCounters = std::array<std::atomic<int64_t>, 3>;
/// Adds `value` atomically to the counter of `state`; a state above 2 adds nothing.
void KVAddToStateCounter(KVStateCounters& counters, uint32_t state, int64_t value);

/// Sets the process-wide start flag (atomically) and answers its argument unchanged.
int64_t KVSetStartFlag(int64_t argument);
[[nodiscard]] bool KVStartFlagIsSet();

/// The byte allowance of a file by its name: 30720 for "FeedStateTracking.txt", 0 for any other.
[[nodiscard]] uint32_t KVFileNameAllowance(std::string_view fileName);

/// A heap byte buffer with a write cursor.
struct KVGrowableBuffer {
  uint8_t* start = nullptr;
  uint8_t* cursor = nullptr;
  uint8_t* end = nullptr;
};
/// Reallocates the buffer to `size` bytes, keeping the contents up to that size and the cursor's
/// offset (held at the new end when the buffer shrinks below it), with `end` = start + size.
/// Size 0 frees the buffer and clears the three pointers. When memory runs out the buffer is left
/// as it was and the answer is false.
bool KVGrowableBufferResize(KVGrowableBuffer& buffer, size_t size);
