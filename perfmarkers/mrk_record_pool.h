// The record pool: finished records kept for reuse, so that a marker allocates nothing once the
// pool and the per-thread caches (mrk_thread_records.h) hold records.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "perfmarkers/mrk_record.h"
#include "perfmarkers/mrk_thread_records.h"

namespace halvern::perflogger::internal {

/// A bounded multi-producer multi-consumer queue of 64 finished records kept for reuse, behind
/// each thread's own cache. `enqueuePos_` counts the pushes claimed so far, `dequeuePos_` the pops;
/// a cell's sequence number tells which of them it waits for.
///
/// The life of cell i for the round r (position p = r * kCapacity + i):
///
///   | state   | `sequence` | moved on by                                  | to      |
///   |---------|------------|----------------------------------------------|---------|
///   | empty   | p          | a push claims p (`enqueuePos_` p to p + 1)   | writing |
///   | writing | p          | that push: stores the record, then p + 1     | full    |
///   | full    | p + 1      | a pop claims p (`dequeuePos_` p to p + 1)    | reading |
///   | reading | p + 1      | that pop: takes the record, then p + 64      | empty   |
///
/// A push that finds the cell one round behind reports the pool full (the record is freed); a pop
/// that finds it not yet written reports it empty (a new record is made). The sequence is stored
/// with release after the record and read with acquire before it.
class RecordPool {
 public:
  static constexpr size_t kCapacity = 64;
  RecordPool();
  ~RecordPool();
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  /// A reset record from the pool, or a new one.
  QuickEvent* take();
  /// Releases what the record holds and keeps it, or frees it when the pool is full.
  void give(QuickEvent* record);
  /// The same, inlined where it is called.
  [[gnu::always_inline]] inline void giveHere(QuickEvent* record);
  /// Keeps a record that holds nothing on the heap but its lists, as `give` does, without
  /// releasing anything (inlined where it is called).
  [[gnu::always_inline]] inline void giveReleased(QuickEvent* record);
  /// A record from the shared cells, or null.
  QuickEvent* tryPopShared() { return tryPop(); }

 private:
  inline bool tryPush(QuickEvent* record);
  inline QuickEvent* tryPop();

  struct Cell {
    std::atomic<size_t> sequence;
    QuickEvent* record = nullptr;
  };
  std::array<Cell, kCapacity> cells_;
  alignas(64) std::atomic<size_t> enqueuePos_{0};
  alignas(64) std::atomic<size_t> dequeuePos_{0};
};

inline bool RecordPool::tryPush(QuickEvent* record) {
  size_t pos = enqueuePos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & (kCapacity - 1)];
    const size_t sequence = cell.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(pos);
    if (diff == 0) {
      if (enqueuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.record = record;
        cell.sequence.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = enqueuePos_.load(std::memory_order_relaxed);
    }
  }
}

inline QuickEvent* RecordPool::tryPop() {
  size_t pos = dequeuePos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & (kCapacity - 1)];
    const size_t sequence = cell.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(pos + 1);
    if (diff == 0) {
      if (dequeuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        QuickEvent* record = cell.record;
        cell.sequence.store(pos + kCapacity, std::memory_order_release);
        return record;
      }
    } else if (diff < 0) {
      return nullptr;  // empty
    } else {
      pos = dequeuePos_.load(std::memory_order_relaxed);
    }
  }
}

/// `RecordPool::take` inlined where a record is taken on the marker path: this thread's cache
/// first, then the shared cells, else a new record.
[[gnu::always_inline]] inline QuickEvent* takeRecord(RecordPool& pool) {
  ThreadRecords& kept = tThreadRecords;
  QuickEvent* record = kept.count != 0 ? kept.records[--kept.count] : pool.tryPopShared();
  if (record) {
    record->resetReleased();  // `give` released what it held
    return record;
  }
  return new QuickEvent;
}

inline void RecordPool::giveReleased(QuickEvent* record) {
  ThreadRecords& kept = tThreadRecords;
  if (kept.count < ThreadRecords::kKept) {
    kept.records[kept.count++] = record;
    return;
  }
  if (!tryPush(record)) delete record;
}

inline void RecordPool::giveHere(QuickEvent* record) {
  if (!record) return;
  // What the record holds goes now, on the giver's thread; the members every marker writes are
  // reset by `take`, on the thread that writes them next.
  record->release();
  giveReleased(record);
}

}  // namespace halvern::perflogger::internal
