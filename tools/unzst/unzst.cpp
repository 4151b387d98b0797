// unzst: decompresses Zstandard data with the system's own decoder (support/zstd), the way the
// localisation loader does: fixed 128 KiB output chunks through zstdDecompressStream, here fed
// from the file in pieces by zstdStreamDecoder.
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

#include "platform/core/mapped_file.h"
#include "support/zstd/zstd_stream.h"
#include "platform/core/tool_main.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr && f != stdin) std::fclose(f);
  }
};

const char* const kUsage =
    "usage: unzst [FILE]\n"
    "Decompresses Zstandard FILE (or standard input when FILE is absent or \"-\") to standard\n"
    "output. Exit status: 0 done, 1 bad or truncated input, 2 usage or I/O error.\n";

int toolMain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return printUsageError("unzst", std::string("unknown option '") + argv[i] + "'");
    }
  }
  if (argc > 2) return printUsageError("unzst", "one FILE at most");
  const char* path = argc == 2 ? argv[1] : "-";
  std::unique_ptr<std::FILE, FileCloser> in(std::strcmp(path, "-") == 0 ? stdin
                                                                        : std::fopen(path, "rb"));
  if (!in) {
    std::fprintf(stderr, "unzst: %s: %s\n", path, platform::fs::errnoText(errno).c_str());
    return 2;
  }

  zstd::zstdStreamDecoder decoder;
  bool writeFailed = false;
  const auto writeOut = [](void* failed, const void* bytes, std::size_t size) {
    if (std::fwrite(bytes, 1, size, stdout) == size) return true;
    *static_cast<bool*>(failed) = true;
    return false;
  };
  const zstd::zstdOutputSink toStdout{writeOut, &writeFailed};
  std::vector<unsigned char> inputChunk(1 << 17);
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
    const std::size_t result = decoder.decode(inputChunk.data(), got, toStdout);
    if (writeFailed) {
      std::fprintf(stderr, "unzst: write error\n");
      return 2;
    }
    if (zstd::zstdIsErrorCode(result)) {
      std::fprintf(stderr, "unzst: %s: %s\n", path,
                   zstd::zstdErrorName(zstd::zstdErrorNumber(result)));
      return 1;
    }
  }
  if (!sawInput) {
    std::fprintf(stderr, "unzst: %s: empty input\n", path);
    return 1;
  }
  if (const std::size_t result = decoder.finish(); zstd::zstdIsErrorCode(result)) {
    std::fprintf(stderr, "unzst: %s: %s\n", path,
                 zstd::zstdErrorName(zstd::zstdErrorNumber(result)));
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("unzst", kUsage, argc, argv, [&] { return toolMain(argc, argv); });
}
