// Marker operation counters: three process-wide tables of six words per marker, counted and
// drained without a lock.
#include <atomic>
#include <cstdint>
#include <vector>

#include "perfmarkers/mrk_engine.h"

namespace halvern::perflogger {

std::atomic<bool> internal::gOperationCounting{false};

namespace {

struct CounterTable {
  // Each marker has six words: its id, then one word per operation 0 to 4 with the count in the
  // high 32 bits and the id in the low 32. An id word of 0 marks a free slot.
  explicit CounterTable(size_t markers) : markers(markers), cells(markers * 6) {}
  size_t markers;
  std::vector<std::atomic<uint64_t>> cells;
  std::atomic<uint64_t> overflow{0};
};

std::atomic<int> gCounterSize{200};

CounterTable& counterTable(int setting) {
  // The tables are never deleted, so a thread still counting while the process exits finds them
  // intact. Changing the size switches tables and leaves earlier counts in the old one.
  static auto* small = new CounterTable(100);
  static auto* medium = new CounterTable(200);
  static auto* large = new CounterTable(400);
  // Settings are rounded to a table: 150 uses 200 markers, 201 uses 400.
  if (setting <= 100) return *small;
  if (setting > 200) return *large;
  return *medium;
}

}  // namespace

void mrkSetOperationCounting(bool on) { internal::gOperationCounting.store(on); }
void mrkSetOperationCounterSize(int size) { gCounterSize.store(size); }

void mrkCountOperation(int32_t markerId, int operation, uint32_t n) {
  // Id 0 would look like a free slot, and an operation above 4 would reach into the next marker's
  // words.
  if (!internal::gOperationCounting.load(std::memory_order_relaxed) || markerId <= 0 || operation < 0 ||
      operation > 4) {
    return;
  }
  CounterTable& table = counterTable(gCounterSize.load(std::memory_order_relaxed));
  const size_t size = table.markers;
  const auto id = static_cast<uint64_t>(static_cast<uint32_t>(markerId));
  // Probing starts at the id modulo the size and moves on one slot at a time: with 200 markers, id
  // 250 tries slot 50, then 51.
  size_t slot = static_cast<size_t>(markerId) % size;
  bool found = false;
  for (size_t j = 0; j <= size; ++j) {
    if (j > 0) slot = (j + static_cast<size_t>(markerId)) % size;
    std::atomic<uint64_t>& word0 = table.cells[slot * 6];
    uint64_t current = word0.load(std::memory_order_acquire);
    if (current == id) {
      found = true;
      break;
    }
    if (current == 0) {
      // A failed exchange loads the winner's id into current. If another thread just claimed the
      // slot for this same marker, it is shared rather than passed over.
      if (word0.compare_exchange_strong(current, id) || current == id) {
        found = true;
        break;
      }
    }
  }
  if (!found) {
    // Overflow counts the calls that were lost, not their n.
    table.overflow.fetch_add(1);
    return;
  }
  std::atomic<uint64_t>& word = table.cells[slot * 6 + 1 + static_cast<size_t>(operation)];
  uint64_t old = word.load(std::memory_order_relaxed);
  for (size_t attempt = 0; attempt < size; ++attempt) {
    // A count of 2 with n = 3 becomes 5 in the high half. A carry out of the count is shifted away
    // and cannot touch the id.
    const uint64_t updated = (((old >> 32) + n) << 32) | id;
    if (word.compare_exchange_weak(old, updated)) return;
  }
  table.overflow.fetch_add(1);
}

MRKOperationCounters mrkOperationCounters() {
  CounterTable& table = counterTable(gCounterSize.load());
  MRKOperationCounters out;
  out.markers = table.markers;
  out.cells.reserve(table.cells.size());
  // Words are read one by one while counting may go on, so the copy is not a single moment's
  // state. Nothing is reset.
  for (const auto& word : table.cells) out.cells.push_back(word.load());
  out.overflow = table.overflow.load();
  return out;
}

bool mrkOperationCountingOn() { return internal::gOperationCounting.load(); }
int mrkOperationCounterSize() { return gCounterSize.load(); }

MRKCounterDrain mrkDrainOperationCounters() {
  MRKCounterDrain out;
  // With counting off the result is empty and the table keeps its contents.
  if (!internal::gOperationCounting.load()) return out;
  CounterTable& table = counterTable(gCounterSize.load());
  out.markers = table.markers;
  for (size_t slot = 0; slot < table.markers; ++slot) {
    std::atomic<uint64_t>& word0 = table.cells[slot * 6];
    uint64_t id = word0.load(std::memory_order_acquire);
    if (id == 0) continue;
    // Another drain, or a marker that reclaimed the slot, got there first.
    if (!word0.compare_exchange_strong(id, 0)) continue;
    MRKDrainedCounters drained;
    drained.markerId = static_cast<int32_t>(static_cast<uint32_t>(id));
    for (size_t op = 0; op < 5; ++op) {
      std::atomic<uint64_t>& word = table.cells[slot * 6 + 1 + op];
      uint64_t value = word.load(std::memory_order_acquire);
      // A word last counted for another marker holds none of this marker's counts.
      while (static_cast<uint32_t>(value) == static_cast<uint32_t>(id)) {
        // A failed exchange reloads the value, so a count added meanwhile is included in the next
        // try.
        if (word.compare_exchange_weak(value, 0)) {
          drained.counts[op] = static_cast<int32_t>(value >> 32);
          break;
        }
      }
    }
    out.slots.push_back(drained);
  }
  // Reading and resetting in one step loses no overflow added at the same time.
  out.overflow = table.overflow.exchange(0);
  return out;
}

}  // namespace halvern::perflogger
