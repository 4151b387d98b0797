// Trimming of the circular string queue; see circular_string_queue.h for the contract.
#include "foundation/circular_string_queue.h"

#include <utility>

namespace foundation {

namespace {

// The last `count` UTF-16 units of `units` as UTF-8. A cut through a surrogate pair leaves a
// lone low surrogate, which UTF-8 cannot hold; it becomes U+FFFD so the length stays `count`.
std::string lastUnits(const std::u16string& units, size_t count) {
  return platform::utf8FromUtf16(std::u16string_view(units).substr(units.size() - count));
}

}  // namespace

void KVCircularQueueOfStrings::add(std::string_view text) {
  platform::String string{std::string(text)};
  if (string.length() <= capacity_) {
    addText(std::string(text), string.length());
    return;
  }
  // Too long: only its tail survives, and everything kept before goes.
  dropped_ = true;
  if (capacity_ == 0) {
    strings_.clear();
    lengths_.clear();
    totalLength_ = 0;
    return;
  }
  addText(lastUnits(string.utf16(), capacity_), capacity_);
}

void KVCircularQueueOfStrings::add(const platform::Ref<platform::String>& text) {
  if (!text) {
    addText({}, 0);
    return;
  }
  add(text->utf8());
}

void KVCircularQueueOfStrings::addText(std::string text, size_t length) {
  // Only a non-empty string can take the replace-everything path: with a capacity of 0 an empty
  // or missing string must not become a kept entry (the queue stays empty instead).
  if (length > 0 && length >= capacity_) {
    strings_.clear();
    lengths_.clear();
    strings_.push_back(std::move(text));
    lengths_.push_back(length);
    totalLength_ = length;
    dropped_ = true;
    return;
  }
  if (length > 0) {
    strings_.push_back(std::move(text));
    lengths_.push_back(length);
    totalLength_ += length;
  }
  bool trimmed = false;
  while (totalLength_ > capacity_) {
    totalLength_ -= lengths_.front();
    strings_.pop_front();
    lengths_.pop_front();
    trimmed = true;
  }
  if (trimmed) dropped_ = true;
}

void KVCircularQueueOfStrings::setCapacity(size_t capacity) {
  capacity_ = capacity;
  add(platform::Ref<platform::String>{});
}

void KVCircularQueueOfStrings::reset() {
  strings_.clear();
  lengths_.clear();
  totalLength_ = 0;
  dropped_ = false;
}

}  // namespace foundation
