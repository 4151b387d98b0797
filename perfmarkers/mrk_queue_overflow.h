// The marker queue's overflow list: where records go, in order, while the queue's ring
// (mrk_slot_ring.h) is full. The queue (mrk_queue.h) decides when a record goes here and drains
// the list; the records' packed form is in mrk_record.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvern::perflogger::internal {

/// An overflow list: in order, each entry a record handed over or one packed by value
/// (`Record::Packed`, a few cache lines), so that a caller outrunning the drain task neither
/// allocates a record per marker nor waits for the drain task to free one. Entries live in blocks
/// the list keeps between turns, so a long overflow neither copies what it holds as it grows nor
/// allocates anew each turn.
template <typename Record>
struct OverflowList {
  static constexpr size_t kBlockEntries = 2048;
  // While records keep overflowing a list keeps up to kBusyBlocks for its next turn; once the
  // drain task finds nothing to do, kIdleBlocks.
  static constexpr size_t kBusyBlocks = 8;
  static constexpr size_t kIdleBlocks = 1;
  struct Entry {
    Record* handed;  // null: `packed` holds the record
    typename Record::Packed packed;
  };
  static_assert(std::is_trivially_destructible_v<Entry>);
  // Storage for entries, each made when it is appended.
  struct Block {
    alignas(Entry) unsigned char bytes[sizeof(Entry) * kBlockEntries];
  };
  std::vector<std::unique_ptr<Block>> blocks;  // the first `size` entries are in use
  size_t size = 0;

  void* place(size_t i) const { return blocks[i / kBlockEntries]->bytes + (i % kBlockEntries) * sizeof(Entry); }
  Entry& at(size_t i) const { return *std::launder(static_cast<Entry*>(place(i))); }
  // Appends the record; true when it was packed and the caller keeps it.
  bool add(Record* record) {
    if (size == blocks.size() * kBlockEntries) blocks.push_back(std::unique_ptr<Block>(new Block));
    Entry& entry = *new (place(size++)) Entry;
    if (record->packInto(entry.packed)) {
      entry.handed = nullptr;
      return true;
    }
    entry.handed = record;
    return false;
  }
  // After processing: empty, keeping blocks for the next turn.
  void clear() {
    size = 0;
    if (blocks.size() > kBusyBlocks) blocks.resize(kBusyBlocks);
  }
  // Gives back the blocks an idle queue need not keep.
  void shrink() {
    const size_t kept = std::max(kIdleBlocks, (size + kBlockEntries - 1) / kBlockEntries);
    if (blocks.size() > kept) blocks.resize(kept);
  }
  void swap(OverflowList& other) noexcept {
    blocks.swap(other.blocks);
    std::swap(size, other.size);
  }
};

}  // namespace halvern::perflogger::internal
