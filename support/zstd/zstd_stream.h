// Public face of the Zstandard decoder: the decompression context, its allocator hooks and the
// streaming step that moves bytes from an input descriptor to an output descriptor. Frames and
// blocks are decoded in zstd_frame.cpp; the error numbers are in zstd_errors.h.
//
// Typical use (the localisation loader does exactly this):
//
//   zstdDecompressionContext* context = zstdCreateDecompressionStream();
//   zstdInputDescriptor in{data, size, 0};
//   while (in.position < in.size) {
//     zstdOutputDescriptor out{chunk, zstdStreamOutputBufferSize(), 0};
//     size_t result = zstdDecompressStream(context, &out, &in);
//     if (zstdIsErrorCode(result)) { /* fail */ }
//     append(chunk, out.position);
//   }
//   zstdFreeDecompressionContext(context);
//
// Every context runs with fixed settings: standard frames only (no magicless frames, no legacy
// formats), windows up to 2^27 + 1 bytes, content checksums verified whenever declared, no
// dictionaries. A context is used by one thread at a time; after an error it can only be freed.
#pragma once

#include <cstddef>

#include "support/zstd/zstd_errors.h"

namespace zstd {

/// Compressed input: `position` bytes of `size` are consumed; the step advances `position`.
struct zstdInputDescriptor {
  const void* pointer = nullptr;
  std::size_t size = 0;
  std::size_t position = 0;
};

/// Output area: `position` bytes of `size` are written; the step advances `position`.
struct zstdOutputDescriptor {
  void* pointer = nullptr;
  std::size_t size = 0;
  std::size_t position = 0;
};

/// Allocation hooks. Both callbacks null means malloc/free; exactly one set is refused.
struct zstdAllocator {
  void* (*allocate)(void* userData, std::size_t size) = nullptr;
  void (*release)(void* userData, void* block) = nullptr;
  void* userData = nullptr;
};

struct zstdDecompressionContext;

/// A new context whose memory all comes from `allocator` (copied in); null when the record is
/// half set or the context cannot be allocated.
[[nodiscard]] zstdDecompressionContext* zstdCreateDecompressionContext(zstdAllocator allocator);

/// A new context on the system allocator; null when out of memory.
[[nodiscard]] zstdDecompressionContext* zstdCreateDecompressionStream();

/// Releases the context and its buffers through its own allocator. Null is accepted. Returns 0.
std::size_t zstdFreeDecompressionContext(zstdDecompressionContext* context);

/// The recommended output chunk: 131,072 bytes, one maximum block, so one flush empties a block.
[[nodiscard]] std::size_t zstdStreamOutputBufferSize();

/// One streaming step: consumes as much input as it can, writes as much decoded data as fits and
/// advances both positions. Returns an error, 0 when a frame is completely decoded and flushed, or
/// a positive hint of the input bytes wanted next. A result of 1 may also mean "call again so the
/// rest can be flushed": the last input byte of a frame is withheld (left unconsumed) until its
/// output has been flushed, so a caller that loops while input remains never loses the tail.
[[nodiscard]] std::size_t zstdDecompressStream(zstdDecompressionContext* context,
                                               zstdOutputDescriptor* output,
                                               zstdInputDescriptor* input);

}  // namespace zstd
