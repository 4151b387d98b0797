// XZ decompression over liblzma; contract in xz.h.
#include "platform/formats/xz.h"

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace platform {

std::optional<std::string> xzDecompress(std::string_view bytes, size_t maxOutputBytes) {
  if (bytes.empty()) return std::nullopt;
  lzma_stream stream = LZMA_STREAM_INIT;
  // Memory of the decoder itself is bounded as well, so a header asking for a huge dictionary
  // fails instead of allocating it.
  if (lzma_stream_decoder(&stream, 256u << 20, LZMA_CONCATENATED) != LZMA_OK) return std::nullopt;
  const size_t chunk = bytes.size() > SIZE_MAX / 4 ? SIZE_MAX : bytes.size() * 4;
  std::vector<uint8_t> buffer(std::min(chunk, maxOutputBytes == SIZE_MAX ? SIZE_MAX : maxOutputBytes + 1));
  std::string out;
  stream.next_in = reinterpret_cast<const uint8_t*>(bytes.data());
  stream.avail_in = bytes.size();
  lzma_ret result = LZMA_OK;
  // All input is there from the start, so the stream is told it ends: a truncated stream then
  // reports an error instead of waiting for input that never comes.
  while (result == LZMA_OK) {
    stream.next_out = buffer.data();
    stream.avail_out = buffer.size();
    result = lzma_code(&stream, LZMA_FINISH);
    const size_t produced = buffer.size() - stream.avail_out;
    if (out.size() + produced > maxOutputBytes) {
      result = LZMA_MEMLIMIT_ERROR;
      break;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), produced);
  }
  lzma_end(&stream);
  if (result != LZMA_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace platform
