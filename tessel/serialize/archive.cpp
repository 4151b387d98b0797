// The output archive's growth and the input archive's bounds-checked reads (archive.h).
#include "tessel/serialize/archive.h"

#include <algorithm>
#include <stdexcept>

namespace tessel::serialize {

namespace {

// A chunk is freed right after finish(), so the heap hands the same block to the next write.
constexpr std::size_t kChunkBytes = 64 * 1024 - 64;

}  // namespace

void OutputArchive::startChunk(std::size_t length) {
  const std::size_t bytes = std::max(kChunkBytes, length);
  auto chunk = std::unique_ptr<char[]>(new char[bytes]);  // not zeroed: every byte used is written
  if (current_) {
    const auto used = static_cast<std::size_t>(next_ - start_);
    full_.push_back(Chunk{std::move(current_), used});
    chunked_ += used;
  }
  current_ = std::move(chunk);
  start_ = next_ = current_.get();
  end_ = start_ + bytes;
}

char* OutputArchive::at(std::size_t offset, std::size_t length) {
  if (offset < base_) return out_.data() + offset;
  std::size_t from = base_;
  for (Chunk& chunk : full_) {
    if (offset - from < chunk.used) return chunk.bytes.get() + (offset - from);
    from += chunk.used;
  }
  if (offset - from + length > static_cast<std::size_t>(next_ - start_)) {
    throw std::out_of_range("OutputArchive::writeAt: no item was written there");
  }
  return start_ + (offset - from);
}

void OutputArchive::finish() {
  out_.reserve(size());
  for (const Chunk& chunk : full_) out_.append(chunk.bytes.get(), chunk.used);
  if (current_) out_.append(start_, static_cast<std::size_t>(next_ - start_));
  full_.clear();
  chunked_ = 0;
  current_.reset();
  start_ = next_ = end_ = nullptr;
  base_ = out_.size();
}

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
