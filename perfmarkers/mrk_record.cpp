// The marker record's steps taken off the marker path: a reset, packing for the event queue, and
// the trim after processing.
#include "perfmarkers/mrk_record.h"

#include <algorithm>

namespace halvern::perflogger::internal {

// Light records travel by value: packInto copies one into a Packed and unpack rebuilds a record
// from it, while trim cuts a processed record down to its values and two lists. A reset calls
// release first because resetReleased touches only the values and the lists.
void QuickEvent::reset() {
  release();
  resetReleased();
}

bool QuickEvent::packInto(Packed& packed) const {
  // The size checks also keep the copies below inside the fixed arrays: with kEntries at 2, a
  // record with three listeners is refused before packed is written.
  if (delegateEntries.size() > Packed::kEntries || listeners.size() > Packed::kEntries || !detail::onlyLists(*this)) {
    return false;
  }
  detail::copyValues(*this, packed);
  packed.delegateCount = static_cast<uint8_t>(delegateEntries.size());
  packed.listenerCount = static_cast<uint8_t>(listeners.size());
  std::copy(delegateEntries.begin(), delegateEntries.end(), packed.delegateEntries.begin());
  std::copy(listeners.begin(), listeners.end(), packed.listeners.begin());
  return true;
}

void QuickEvent::unpack(const Packed& packed) {
  detail::copyValues(packed, *this);
  // packInto writes no array slots past the counts, so only the counted prefix is read.
  delegateEntries.assign(packed.delegateEntries.begin(), packed.delegateEntries.begin() + packed.delegateCount);
  listeners.assign(packed.listeners.begin(), packed.listeners.begin() + packed.listenerCount);
}

void QuickEvent::trim() {
  // Processing may have added module annotations, health records or metadata.
  if (!typeName.empty() || typeName.capacity() > std::string().capacity()) std::string().swap(typeName);
  if (!traceTags.empty() || traceTags.bucket_count() > 1) std::unordered_set<std::string>().swap(traceTags);
  if (annotations.capacity() != 0) MRKAnnotations().swap(annotations);
  // The temporary takes the buffer and frees it, where clear would keep the capacity.
  if (points.capacity() != 0) std::vector<MRKPoint>().swap(points);
  if (metadata.capacity() != 0) std::vector<MRKMetadataEntry>().swap(metadata);
  if (healthRecords.capacity() != 0) std::vector<MRKHealthRecord>().swap(healthRecords);
  if (startProviderData.capacity() != 0) std::vector<MRKProviderDataPtr>().swap(startProviderData);
  if (latestProviderData.capacity() != 0) std::vector<MRKProviderDataPtr>().swap(latestProviderData);
}

}  // namespace halvern::perflogger::internal
