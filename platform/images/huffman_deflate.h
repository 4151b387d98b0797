// A zlib stream of literals alone (internal to platform/images): each block of the input coded by
// a Huffman code of its own bytes, no string matched. For a photograph's filtered rows, where a
// string seldom repeats, it is as small as a matching deflate (an attachment of a 12 MP photo,
// 1008 x 756: 1.434 MB against libdeflate's level 1 1.446 MB) in a third of the time, since it
// searches for nothing; pictures with runs and repeats (a screenshot) come out far larger, so only
// the attachment's quick effort takes it (png_coding.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

/// The most bytes huffmanOnlyZlib writes for `bytes` bytes of input.
[[nodiscard]] size_t huffmanOnlyZlibBound(size_t bytes);

/// Writes `bytes` bytes at `in` as a zlib stream (its header, the deflated blocks, the Adler-32 of
/// the input) into `out`, which holds `capacity` bytes; the bytes written, 0 when `capacity` is less
/// than huffmanOnlyZlibBound(bytes).
size_t huffmanOnlyZlib(const uint8_t* in, size_t bytes, uint8_t* out, size_t capacity);

}  // namespace platform
