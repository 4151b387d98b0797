// Error numbers of the Zstandard decoder and the convention that carries them in size results.
// Every fallible operation returns an unsigned pointer-sized value; an error is the
// two's-complement negation of a positive error number, so the 119 largest values of size_t are
// errors.
#pragma once

#include <cstddef>

namespace zstd {

enum ZstdError : std::size_t {
  zstdErrorUnknownMagic = 10,  // the frame magic is neither a frame nor a skippable frame
  zstdErrorFrameParameterUnsupported =
      14,                             // reserved descriptor bit set, oversized skippable frame
  zstdErrorWindowTooLarge = 16,       // window exponent above 31 or window above the limit
  zstdErrorCorruption = 20,           // malformed blocks, literals, tables, sequences or sizes
  zstdErrorChecksumMismatch = 22,     // stored content checksum differs from the computed one
  zstdErrorLiteralsHeader = 24,       // four-stream literals with fewer than 6 literals
  zstdErrorMissingHuffmanTable = 30,  // treeless literals before any table in the frame
  zstdErrorDictionaryMismatch = 32,   // the frame names a dictionary (none can be attached)
  zstdErrorAllocation = 64,           // the staging/window block could not be allocated
  zstdErrorOutputTooSmall = 70,       // output does not fit, or output position beyond its size
  zstdErrorInputSizeWrong = 72,       // input shorter than its headers, or position beyond size
  zstdErrorStalledOutputFull = 80,    // 16th call in a row without progress, output full
  zstdErrorStalledInputEmpty = 82,    // 16th call in a row without progress, input exhausted
};

/// The size-typed result that carries `error`.
[[nodiscard]] constexpr std::size_t zstdErrorResult(ZstdError error) {
  return std::size_t{0} - error;
}

/// True for the values that carry an error number (greater than the unsigned form of -120).
[[nodiscard]] constexpr bool zstdIsErrorCode(std::size_t value) {
  return value > std::size_t{0} - std::size_t{120};
}

/// The error number carried by `value`, or 0 when it is not an error.
[[nodiscard]] constexpr std::size_t zstdErrorNumber(std::size_t value) {
  return zstdIsErrorCode(value) ? std::size_t{0} - value : 0;
}

/// A short English description of error number `number` (from zstdErrorNumber), for messages;
/// "unknown error" for a number that is not one of the above.
[[nodiscard]] constexpr const char* zstdErrorName(std::size_t number) {
  switch (number) {
    case zstdErrorUnknownMagic:
      return "not Zstandard data (unknown magic number)";
    case zstdErrorFrameParameterUnsupported:
      return "unsupported frame parameter";
    case zstdErrorWindowTooLarge:
      return "window too large";
    case zstdErrorCorruption:
      return "corrupted data";
    case zstdErrorChecksumMismatch:
      return "content checksum mismatch";
    case zstdErrorLiteralsHeader:
      return "bad literals header";
    case zstdErrorMissingHuffmanTable:
      return "missing Huffman table";
    case zstdErrorDictionaryMismatch:
      return "frame needs a dictionary";
    case zstdErrorAllocation:
      return "out of memory";
    case zstdErrorOutputTooSmall:
      return "output too small";
    case zstdErrorInputSizeWrong:
      return "truncated input (a frame or block ends early)";
    case zstdErrorStalledOutputFull:
      return "decoder stalled (output full)";
    case zstdErrorStalledInputEmpty:
      return "decoder stalled (input empty)";
    default:
      return "unknown error";
  }
}

}  // namespace zstd
