// unzst: decompresses Zstandard data with the system's own decoder (support/zstd), the way the
// localisation loader does: fixed 128 KiB output chunks through zstdDecompressStream.
//
//   unzst [FILE]      decompress FILE (or standard input when absent or "-") to standard output
//
// Exit status 0 on success; 1 with a one-line message on standard error for bad or truncated
// input; 2 for usage or I/O errors.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "support/zstd/zstd_stream.h"

namespace {

const char* errorName(std::size_t number) {
  switch (number) {
    case zstd::zstdErrorUnknownMagic:
      return "not Zstandard data (unknown magic number)";
    case zstd::zstdErrorFrameParameterUnsupported:
      return "unsupported frame parameter";
    case zstd::zstdErrorWindowTooLarge:
      return "window too large";
    case zstd::zstdErrorCorruption:
      return "corrupted data";
    case zstd::zstdErrorChecksumMismatch:
      return "content checksum mismatch";
    case zstd::zstdErrorLiteralsHeader:
      return "bad literals header";
    case zstd::zstdErrorMissingHuffmanTable:
      return "missing Huffman table";
    case zstd::zstdErrorDictionaryMismatch:
      return "frame needs a dictionary";
    case zstd::zstdErrorAllocation:
      return "out of memory";
    case zstd::zstdErrorOutputTooSmall:
      return "output too small";
    case zstd::zstdErrorInputSizeWrong:
      return "wrong input size";
    case zstd::zstdErrorStalledOutputFull:
      return "decoder stalled (output full)";
    case zstd::zstdErrorStalledInputEmpty:
      return "decoder stalled (input empty)";
    default:
      return "unknown error";
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr && f != stdin) std::fclose(f);
  }
};

struct ContextFree {
  void operator()(zstd::zstdDecompressionContext* c) const {
    zstd::zstdFreeDecompressionContext(c);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: unzst [FILE]\n");
    return 2;
  }
  const char* path = argc == 2 ? argv[1] : "-";
  std::unique_ptr<std::FILE, FileCloser> in(std::strcmp(path, "-") == 0 ? stdin
                                                                        : std::fopen(path, "rb"));
  if (!in) {
    std::fprintf(stderr, "unzst: %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  std::unique_ptr<zstd::zstdDecompressionContext, ContextFree> context(
      zstd::zstdCreateDecompressionStream());
  if (!context) {
    std::fprintf(stderr, "unzst: out of memory\n");
    return 2;
  }

  std::vector<unsigned char> inputChunk(1 << 17);
  std::vector<unsigned char> outputChunk(zstd::zstdStreamOutputBufferSize());
  std::size_t last = 0;  // result of the last step; non-zero at the end means a frame is incomplete
  bool sawInput = false;
  for (;;) {
    const std::size_t got = std::fread(inputChunk.data(), 1, inputChunk.size(), in.get());
    if (got == 0) {
      if (std::ferror(in.get())) {
        std::fprintf(stderr, "unzst: %s: read error\n", path);
        return 2;
      }
      break;
    }
    sawInput = true;
    zstd::zstdInputDescriptor input{inputChunk.data(), got, 0};
    // Withheld bytes make the decoder return 1 until its output is flushed, so loop on both.
    while (input.position < input.size || last == 1) {
      zstd::zstdOutputDescriptor output{outputChunk.data(), outputChunk.size(), 0};
      last = zstd::zstdDecompressStream(context.get(), &output, &input);
      if (zstd::zstdIsErrorCode(last)) {
        std::fprintf(stderr, "unzst: %s: %s\n", path, errorName(zstd::zstdErrorNumber(last)));
        return 1;
      }
      if (output.position > 0 &&
          std::fwrite(outputChunk.data(), 1, output.position, stdout) != output.position) {
        std::fprintf(stderr, "unzst: write error\n");
        return 2;
      }
      if (output.position == 0 && input.position == input.size) break;
    }
  }
  if (!sawInput) {
    std::fprintf(stderr, "unzst: %s: empty input\n", path);
    return 1;
  }
  if (last != 0) {
    std::fprintf(stderr, "unzst: %s: truncated input\n", path);
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 2;
}
