// Public face of the Zstandard decoder: the decompression context, its allocator hooks and the
// streaming step that moves bytes from an input descriptor to an output descriptor. Frames and
// blocks are decoded in zstd_frame.cpp; the error numbers are in zstd_errors.h.
//
// Use zstdDecompressAll for a whole buffer, or zstdStreamDecoder for input that arrives in
// pieces: both hand over every decoded byte and report a truncated last frame as an error.
//
// The step itself, for callers that need it: the loop below must look at the last result, since
// input that ends inside a frame is consumed without an error and only a final result other than
// 0 shows that the tail is missing.
//
//   zstdDecompressionContext* context = zstdCreateDecompressionStream();
//   zstdInputDescriptor in{data, size, 0};
//   size_t result = 1;  // no frame complete yet
//   while (in.position < in.size || result == 1) {
//     zstdOutputDescriptor out{chunk, zstdStreamOutputBufferSize(), 0};
//     result = zstdDecompressStream(context, &out, &in);
//     if (zstdIsErrorCode(result)) { /* fail */ }
//     append(chunk, out.position);
//     if (out.position == 0 && in.position == in.size) break;
//   }
//   if (result != 0) { /* truncated: the last frame is incomplete */ }
//   zstdFreeDecompressionContext(context);
//
// Every context runs with fixed settings: standard frames only (no magicless frames, no legacy
// formats), windows up to 2^27 + 1 bytes, content checksums verified whenever declared, no
// dictionaries. A context is used by one thread at a time; after an error it can only be freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

/// Where decoded bytes go, in order. `write` returning false (the caller's own failure, such as a
/// write error) stops decoding; the decode then fails with zstdErrorOutputTooSmall.
struct zstdOutputSink {
  bool (*write)(void* userData, const void* bytes, std::size_t size) = nullptr;
  void* userData = nullptr;
};

/// Decodes a stream of complete frames (one or more, skippable ones included) that arrives in
/// pieces of any size, in zstdStreamOutputBufferSize() chunks:
///
///   zstdStreamDecoder decoder;
///   for (each piece)
///     if (zstdIsErrorCode(decoder.decode(piece, pieceSize, sink))) { /* fail */ }
///   if (zstdIsErrorCode(decoder.finish())) { /* fail: truncated, or no frame at all */ }
class zstdStreamDecoder {
 public:
  zstdStreamDecoder();
  ~zstdStreamDecoder();
  zstdStreamDecoder(const zstdStreamDecoder&) = delete;
  zstdStreamDecoder& operator=(const zstdStreamDecoder&) = delete;

  /// Decodes one more piece, handing every byte it completes to `sink`. Returns 0 or an error;
  /// after an error every further call returns that error.
  [[nodiscard]] std::size_t decode(const void* input, std::size_t size, const zstdOutputSink& sink);
  /// After the last piece: 0 when the input ended exactly at the end of a frame, the earlier error,
  /// or zstdErrorInputSizeWrong when the last frame is incomplete or the input held no frame.
  [[nodiscard]] std::size_t finish() const;

 private:
  zstdDecompressionContext* context_;
  std::vector<std::uint8_t> chunk_;
  std::size_t last_ = 1;  // result of the last step; 1 (mid-frame) until a frame completes
};

/// Decodes `size` bytes of complete frames, handing all output to `sink`. Returns 0, or an error:
/// zstdErrorInputSizeWrong when the input ends inside a frame or holds no frame.
[[nodiscard]] std::size_t zstdDecompressAll(const void* input, std::size_t size,
                                            const zstdOutputSink& sink);
/// The same into `output`, which holds exactly the decoded bytes on success and is empty after
/// an error.
[[nodiscard]] std::size_t zstdDecompressAll(const void* input, std::size_t size,
                                            std::vector<std::uint8_t>* output);

}  // namespace zstd
