// The record pool's out-of-line steps.
#include "perfmarkers/mrk_record_pool.h"

namespace halvern::perflogger::internal {

// Sequence i marks cell i empty for round 0: the push that claims position 5 finds 5 there, a
// difference of 0, and proceeds.
RecordPool::RecordPool() {
  for (size_t i = 0; i < kCapacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

RecordPool::~RecordPool() {
  while (QuickEvent* record = tryPop()) delete record;
}

QuickEvent* RecordPool::take() { return takeRecord(*this); }

void RecordPool::give(QuickEvent* record) { giveHere(record); }

}  // namespace halvern::perflogger::internal
