// Bounds-checked reads of the input archive (archive.h).
#include "tessel/serialize/archive.h"

#include <stdexcept>

namespace tessel::serialize {

void InputArchive::requireRoomFor(uint64_t count, std::size_t itemBytes) const {
  // Divides rather than multiplies: count may be as large as 2^63.
  if (count <= remaining() / itemBytes) return;
  uint64_t wanted = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(itemBytes), &wanted)) wanted = UINT64_MAX;
  failEarlyEnd(wanted, remaining());
}

const char* InputArchive::take(std::size_t length) {
  if (length > remaining()) failEarlyEnd(length, remaining());
  const char* at = p_;
  p_ += length;
  return at;
}

void InputArchive::failEarlyEnd(uint64_t wanted, std::size_t available) {
  throw std::runtime_error("Failed to read " + std::to_string(wanted) + " bytes from input stream! Read " +
                           std::to_string(available));
}

}  // namespace tessel::serialize
