// The per-thread record cache: a few released records each thread keeps ahead of the record
// pool's shared cells (mrk_record_pool.h), so that a thread that starts and ends markers takes
// back the record it gave last and touches no line another thread writes.
#pragma once

#include <array>
#include <cstddef>

#include "perfmarkers/mrk_record.h"

namespace halvern::perflogger::internal {

/// Records belong to no pool in particular, so one cache serves every engine. Only its own thread
/// touches a cache, so it needs no lock.
///
/// A record's life in the cache:
///
///   | state  | held by                       | moved on by                              | to     |
///   |--------|-------------------------------|------------------------------------------|--------|
///   | kept   | `records[i]`, i below `count` | a take on this thread (`--count`)        | in use |
///   | in use | the engine (a marker, queue)  | a give on this thread, room in the cache | kept   |
///   | in use | the engine                    | a give on this thread, the cache full    | pooled |
///   | kept   | `records[i]`                  | the thread's end: deleted                | freed  |
///
/// Only the records below `count` are the cache's; the cells above it are stale.
struct ThreadRecords {
  static constexpr size_t kKept = 4;
  std::array<QuickEvent*, kKept> records{};
  size_t count = 0;
  ThreadRecords() = default;
  ThreadRecords(const ThreadRecords&) = delete;
  ThreadRecords& operator=(const ThreadRecords&) = delete;
  ~ThreadRecords() {
    for (size_t i = 0; i < count; ++i) delete records[i];
  }
};

inline thread_local ThreadRecords tThreadRecords;  // per thread: the records this thread gave back, its own to take

}  // namespace halvern::perflogger::internal
