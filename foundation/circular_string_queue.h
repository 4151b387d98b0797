// KVCircularQueueOfStrings: the most recent strings appended to it, within a budget of UTF-16
// code units. The crash reporter's report data keeps one per report context and serialises
// access to it; the queue itself takes no lock.
//
// Invariant after every call: totalLength() <= capacity(), or the queue holds exactly one string
// whose length equals the capacity. Lengths count UTF-16 code units, as platform::String does.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/object.h"

namespace foundation {

class KVCircularQueueOfStrings {
 public:
  static constexpr size_t kDefaultCapacity = 262144;  // 0x40000 code units

  KVCircularQueueOfStrings() = default;

  /// Appends `text` and drops the oldest strings until the total fits the capacity. A string at
  /// least as long as the capacity replaces everything, cut to its last `capacity` code units.
  /// An empty string appends nothing but still trims.
  void add(std::string_view text);
  /// As above; null is "no string": nothing is appended, the queue is only trimmed.
  void add(const platform::Ref<platform::String>& text);

  [[nodiscard]] size_t capacity() const { return capacity_; }
  /// Stores the new budget and trims the queue to it. A capacity of 0 keeps nothing (every
  /// string is dropped on arrival and the dropped flag is set).
  void setCapacity(size_t capacity);

  /// Removes every string and clears the dropped flag.
  void reset();

  /// The kept strings, oldest first.
  [[nodiscard]] std::vector<std::string> strings() const { return {strings_.begin(), strings_.end()}; }
  /// Sum of the kept strings' lengths in UTF-16 code units.
  [[nodiscard]] size_t totalLength() const { return totalLength_; }
  /// Whether any string was dropped or cut since construction or the last reset().
  [[nodiscard]] bool droppedStrings() const { return dropped_; }

 private:
  void addText(std::string text, size_t length);

  std::deque<std::string> strings_;
  std::deque<size_t> lengths_;  // parallel to strings_
  size_t totalLength_ = 0;
  bool dropped_ = false;
  size_t capacity_ = kDefaultCapacity;
};

}  // namespace foundation
