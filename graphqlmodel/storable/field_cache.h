// The field cache of a storable object: cache key → converted value (the platform's Null for a
// field that has no value). Every typed read looks here first, so a read costs one hash of the key
// and, as a rule, one comparison of text: a table of entry numbers (open addressing with linear
// probing, a power of two in size, at most half full) in front of the entries, each kept with its
// key's hash. The keys' texts lie side by side in one buffer (not one allocation each), so reading
// many fields in a row compares texts that are next to each other in memory. Not thread-safe: the
// object's mutex guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/hash_bytes.h"
#include "platform/objects/object.h"

class QMStorableFieldCache {
 public:
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] size_t size() const { return entries_.size(); }

  /// The value cached under `key`, or null when there is none.
  [[nodiscard]] const platform::Id* find(std::string_view key) const { return find(key, platform::hashBytes(key)); }
  /// The same, for a caller that knows the key's hash (`platform::hashBytes(key)`).
  [[nodiscard]] const platform::Id* find(std::string_view key, size_t hash) const {
    if (entries_.empty()) return nullptr;
    const uint32_t slot = slots_[slotOf(key, hash)];
    return slot == 0 ? nullptr : &entries_[slot - 1].value;
  }

  /// Caches `value` under `key`, replacing what was there.
  void set(std::string_view key, platform::Id value) {
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    const size_t hash = platform::hashBytes(key);
    const size_t at = slotOf(key, hash);
    if (slots_[at] != 0) {
      entries_[slots_[at] - 1].value = std::move(value);
      return;
    }
    if (key.size() > kMaxKeyBytes - keys_.size()) {
      compact();
      if (key.size() > kMaxKeyBytes - keys_.size()) throw std::length_error("field cache keys");
    }
    entries_.push_back(Entry{hash, static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key.size()), std::move(value)});
    keys_.append(key);
    slots_[at] = static_cast<uint32_t>(entries_.size());
  }

  /// Forgets `key`, if cached. The last entry takes the place of the removed one.
  void erase(std::string_view key) {
    if (entries_.empty()) return;
    const size_t at = slotOf(key, platform::hashBytes(key));
    if (slots_[at] == 0) return;
    const uint32_t removed = slots_[at] - 1;
    unusedKeyBytes_ += entries_[removed].keyLength;
    closeGap(at);
    const auto last = static_cast<uint32_t>(entries_.size() - 1);
    if (removed != last) {
      slots_[slotOfEntry(last)] = removed + 1;
      entries_[removed] = std::move(entries_[last]);
    }
    entries_.pop_back();
    // The texts of removed keys are dropped once they are most of the buffer.
    if (unusedKeyBytes_ > 1024 && 2 * unusedKeyBytes_ > keys_.size()) compact();
  }

  void swap(QMStorableFieldCache& other) noexcept {
    entries_.swap(other.entries_);
    slots_.swap(other.slots_);
    keys_.swap(other.keys_);
    std::swap(unusedKeyBytes_, other.unusedKeyBytes_);
  }

 private:
  static constexpr size_t kMaxKeyBytes = UINT32_MAX;  // the keys' texts held at once, at most
  struct Entry {
    size_t hash;
    uint32_t keyAt;      // its text in `keys_`
    uint32_t keyLength;
    platform::Id value;
  };

  // Writes the keys' texts anew without those of removed keys.
  void compact() {
    std::string kept;
    kept.reserve(keys_.size() - unusedKeyBytes_);
    for (Entry& entry : entries_) {
      const auto at = static_cast<uint32_t>(kept.size());
      kept.append(keys_, entry.keyAt, entry.keyLength);
      entry.keyAt = at;
    }
    keys_.swap(kept);
    unusedKeyBytes_ = 0;
  }

  // The slot holding `key`, or the empty slot where it would go.
  [[nodiscard]] size_t slotOf(std::string_view key, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint32_t slot = slots_[at];
      if (slot == 0) return at;
      const Entry& entry = entries_[slot - 1];
      if (entry.hash == hash && entry.keyLength == key.size() &&
          platform::sameBytes(keys_.data() + entry.keyAt, key.data(), key.size())) {
        return at;
      }
    }
  }

  // The slot holding entry `index`.
  [[nodiscard]] size_t slotOfEntry(uint32_t index) const {
    const size_t mask = slots_.size() - 1;
    size_t at = entries_[index].hash & mask;
    while (slots_[at] != index + 1) at = (at + 1) & mask;
    return at;
  }

  // Empties slot `at` and moves later slots of the same run back into the gap, so that every
  // entry stays reachable from its home slot without markers for removed ones.
  void closeGap(size_t at) {
    const size_t mask = slots_.size() - 1;
    size_t gap = at;
    for (size_t next = (gap + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
      const size_t home = entries_[slots_[next] - 1].hash & mask;
      if (((next - home) & mask) >= ((next - gap) & mask)) {
        slots_[gap] = slots_[next];
        gap = next;
      }
    }
    slots_[gap] = 0;
  }

  void grow() {
    std::vector<uint32_t> slots(std::max<size_t>(16, 2 * slots_.size()), 0);
    slots_.swap(slots);
    const size_t mask = slots_.size() - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t at = entries_[i].hash & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry + 1; 0 empty
  std::string keys_;             // the entries' key texts, and removed ones' until compacted
  size_t unusedKeyBytes_ = 0;    // bytes of `keys_` no entry uses
};
