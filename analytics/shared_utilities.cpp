// Small shared helpers; contracts in shared_utilities.h.
#include "analytics/shared_utilities.h"
#include "platform/base/mutex.h"

#include <algorithm>
#include <cstdlib>

platform::Id KVNumberBridge(const platform::Id& value) {
  if (platform::isKind<platform::Null>(value)) return value;
  // A number is boxed again from its integer value, so a fraction is lost: 3.7 does not come back
  // as 3.7.
  if (auto number = platform::cast<platform::Number>(value)) return platform::num(number->integerValue());
  if (auto text = platform::cast<platform::String>(value)) return platform::num(text->integerValue());
  return nullptr;
}

int KVCompareIntegerValues(const platform::Number& a, const platform::Number& b) {
  const int first = a.intValue();
  const int second = b.intValue();
  // The values are compared, not subtracted, because a difference such as 2147483647 - (-1)
  // overflows an `int`.
  return first < second ? -1 : first > second ? 1 : 0;
}

void KVWeakRegistrationList::add(const std::shared_ptr<platform::Object>& object) {
  if (!object) return;
  platform::MutexLock lock(mutex_);
  // There is no check for duplicates: an object added twice is named twice.
  entries_.push_back(object);
}

std::vector<std::string> KVWeakRegistrationList::names() const {
  std::vector<std::shared_ptr<platform::Object>> alive;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& entry : entries_)
      if (auto object = entry.lock()) alive.push_back(std::move(object));
  }
  // Named outside the lock: a class name may be computed, and the last reference may go here.
  std::vector<std::string> names;
  // From here on `alive` holds strong references, so no object can go away while its name is read.
  names.reserve(alive.size());
  for (const auto& object : alive) names.push_back(object->className());
  return names;
}

int KVRunUntilDone(const std::function<int()>& step) {
  // With the answers 2, 1, 0 the step runs three times and the result is 2.
  const int first = step();
  if (first != 0) {
    while (step() != 0) {
    }
  }
  return first;
}

void KVAddToStateCounter(KVStateCounters& counters, uint32_t state, int64_t value) {
  if (state >= counters.size()) return;
  // Relaxed order keeps the sum exact but orders no other memory, so a counter must not be used to
  // signal that other data is ready.
  counters[state].fetch_add(value, std::memory_order_relaxed);
}

namespace {
std::atomic<int>& startFlag() {
  static std::atomic<int> flag{0};
  return flag;
}
}  // namespace

int64_t KVSetStartFlag(int64_t argument) {
  startFlag().store(1, std::memory_order_seq_cst);
  return argument;
}

bool KVStartFlagIsSet() { return startFlag().load(std::memory_order_seq_cst) != 0; }

uint32_t KVFileNameAllowance(std::string_view fileName) { return fileName == "FeedStateTracking.txt" ? 30720u : 0u; }

bool KVGrowableBufferResize(KVGrowableBuffer& buffer, size_t size) {
  if (size == 0) {
    std::free(buffer.start);
    buffer = {};
    return true;
  }
  // The offset is taken before `realloc`, which may move the block and leave the old pointers
  // invalid.
  const size_t offset = buffer.start ? static_cast<size_t>(buffer.cursor - buffer.start) : 0;
  auto* grown = static_cast<uint8_t*>(std::realloc(buffer.start, size));
  if (!grown) return false;
  buffer.start = grown;
  // With the cursor at offset 40, growing to 128 keeps 40, while shrinking to 16 puts it at 16,
  // equal to `end`.
  buffer.cursor = grown + std::min(offset, size);
  buffer.end = grown + size;
  return true;
}
