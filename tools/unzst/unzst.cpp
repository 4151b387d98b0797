// unzst: decompresses Zstandard data with the system's own decoder (support/zstd), the way the
// localisation loader does: fixed 128 KiB output chunks through zstdDecompressStream, here fed
// from the input in pieces by zstdStreamDecoder. The input is read whole through the bounded read
// (fs::readInput), so a folder, a FIFO, a device or a file over the cap is refused before a byte is
// decoded, and a file cut short or rewritten while it is read is one line, as an unreadable one.
//
//   unzst [FILE]      decompress FILE (or standard input when absent or "-") to standard output
//
// Exit status 0 on success; 1 with a one-line message on standard error for an unreadable, bad or
// truncated input or output that cannot be written; 2 for usage errors.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/file_system.h"
#include "support/zstd/zstd_stream.h"
#include "platform/core/tool_main.h"

namespace {

// The most compressed bytes read: the compressed locale bundles are a few megabytes, and what
// they expand to is capped at 64 MiB by the loader.
constexpr uint64_t kMaxInputBytes = 64ull << 20;

// FILE, or standard input ("-"), read whole through the bounded read; nullopt after one line on
// standard error naming the file and why.
std::optional<std::string> readInput(const char* path) {
  platform::Ref<platform::Error> error;
  std::optional<std::string> input = platform::fs::readInput(path, kMaxInputBytes, &error);
  if (!input) {
    std::fprintf(stderr, "unzst: %s\n",
                 error ? error->localizedDescription().c_str() : (std::string("cannot read ") + path).c_str());
  }
  return input;
}

const char* const kUsage =
    "usage: unzst [FILE]\n"
    "Decompresses Zstandard FILE (or standard input when FILE is absent or \"-\") to standard\n"
    "output. Exit status: 0 done, 1 an unreadable, bad or truncated input or a write error,\n"
    "2 usage.\n";

int toolMain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return printUsageError("unzst", std::string("unknown option '") + argv[i] + "'");
    }
  }
  if (argc > 2) return printUsageError("unzst", "one FILE at most");
  const char* path = argc == 2 ? argv[1] : "-";
  const std::optional<std::string> read = readInput(path);
  if (!read) return 1;
  const std::string_view input = *read;

  zstd::zstdStreamDecoder decoder;
  bool writeFailed = false;
  const auto writeOut = [](void* failed, const void* bytes, std::size_t size) {
    if (std::fwrite(bytes, 1, size, stdout) == size) return true;
    *static_cast<bool*>(failed) = true;
    return false;
  };
  const zstd::zstdOutputSink toStdout{writeOut, &writeFailed};
  // Fed in the pieces a reader of the file would hand over.
  constexpr std::size_t kInputChunkBytes = 1 << 17;
  const bool sawInput = !input.empty();
  for (std::size_t at = 0; at < input.size(); at += kInputChunkBytes) {
    const std::size_t size = std::min(kInputChunkBytes, input.size() - at);
    const std::size_t result = decoder.decode(input.data() + at, size, toStdout);
    if (writeFailed) {
      std::fprintf(stderr, "unzst: write error\n");
      return 1;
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
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("unzst", kUsage, argc, argv, [&] { return toolMain(argc, argv); });
}
