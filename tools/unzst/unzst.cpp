// unzst: decompresses Zstandard data with the system's own decoder (support/zstd), the way the
// localisation loader does: fixed 128 KiB output chunks through zstdDecompressStream, here fed by
// zstdStreamDecoder from the input as it is read. The input is read in 128 KiB pieces through the
// file layer (fs::readInputInPieces), each decoded before the next is read, so what the process
// holds is one piece, the decoder's window buffer (capped with the window at 2^27 + 1 bytes plus
// two blocks) and one output chunk, whatever the input's size; like `zstd -dc` it takes frames of
// any length. A FIFO named as FILE is read as standard input is, as its writer writes; a folder or
// a device is refused before a byte is decoded, and a file cut short or rewritten while it is read
// is one line, as an unreadable one, after what was decoded.
//
//   unzst [FILE]      decompress FILE (or standard input when absent or "-") to standard output
//
// Exit status 0 on success; 1 with a one-line message on standard error for an unreadable, bad or
// truncated input or output that cannot be written; 2 for usage errors.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "support/zstd/zstd_stream.h"

namespace {

// The input read at a time: one maximum block, as the decoder's output chunk, and a read large
// enough that the calls cost nothing beside the decoding.
constexpr std::size_t kInputPieceBytes = 1 << 17;

const char* const kUsage =
    "usage: unzst [FILE]\n"
    "Decompresses Zstandard FILE (or standard input when FILE is absent or \"-\") to standard\n"
    "output. Exit status: 0 done, 1 an unreadable, bad or truncated input or a write error,\n"
    "2 usage.\n";

int toolMain() {
  // runTool has refused every option: every other word is the FILE, one after "--" included.
  const std::vector<std::string>& files = toolCommandLine().operands;
  if (files.size() > 1) return printUsageError("unzst", "one FILE at most");
  const std::string path = files.empty() ? "-" : files[0];
  const std::string shown = path == "-" ? "standard input" : path;

  zstd::zstdStreamDecoder decoder;
  int writeError = 0;  // the errno of a failed write to standard output
  const auto writeOut = [](void* failed, const void* bytes, std::size_t size) {
    errno = 0;
    if (std::fwrite(bytes, 1, size, stdout) == size) return true;
    *static_cast<int*>(failed) = errno != 0 ? errno : EIO;
    return false;
  };
  const zstd::zstdOutputSink toStdout{writeOut, &writeError};
  bool sawInput = false;
  std::size_t decodeResult = 0;
  platform::Ref<platform::Error> readError;
  // No cap of the input's own: nothing of it is held beyond one piece.
  const bool read = platform::fs::readInputInPieces(
      path, UINT64_MAX, kInputPieceBytes,
      [&](std::string_view piece) {
        sawInput = true;
        decodeResult = decoder.decode(piece.data(), piece.size(), toStdout);
        return !zstd::zstdIsErrorCode(decodeResult);
      },
      &readError);
  if (writeError != 0) {
    std::fprintf(stderr, "unzst: %s\n", platform::fs::writeFailureText("standard output", writeError).c_str());
    return 1;
  }
  if (zstd::zstdIsErrorCode(decodeResult)) {
    std::fprintf(stderr, "unzst: %s: %s\n", path.c_str(),
                 zstd::zstdErrorName(zstd::zstdErrorNumber(decodeResult)));
    return 1;
  }
  if (!read) {
    std::fprintf(stderr, "unzst: %s\n",
                 readError ? readError->localizedDescription().c_str() : ("cannot read " + shown).c_str());
    return 1;
  }
  if (!sawInput) {
    std::fprintf(stderr, "unzst: %s: empty input\n", path.c_str());
    return 1;
  }
  if (const std::size_t result = decoder.finish(); zstd::zstdIsErrorCode(result)) {
    std::fprintf(stderr, "unzst: %s: %s\n", path.c_str(),
                 zstd::zstdErrorName(zstd::zstdErrorNumber(result)));
    return 1;
  }
  errno = 0;
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "unzst: %s\n", platform::fs::writeFailureText("standard output", errno != 0 ? errno : EIO).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("unzst", kUsage, argc, argv, [] { return toolMain(); });
}
