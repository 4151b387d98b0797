#include "platform/formats/checksum.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace platform {

uint32_t crc32(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed the bytes in pieces that fit.
  while (!bytes.empty()) {
    const auto piece = static_cast<uInt>(std::min<size_t>(bytes.size(), 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), piece);
    bytes.remove_prefix(piece);
  }
  return static_cast<uint32_t>(crc);
}

uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  // zlib takes the length as a signed 64-bit offset: a longer run is shifted over in steps
  // (combining with 0 only shifts).
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<z_off64_t>::max());
  uLong crc = crcA;
  while (lengthB > kMax) {
    crc = crc32_combine64(crc, 0, static_cast<z_off64_t>(kMax));
    lengthB -= kMax;
  }
  return static_cast<uint32_t>(crc32_combine64(crc, crcB, static_cast<z_off64_t>(lengthB)));
}

namespace {

/// `bytes` deflated in one finishing call into a buffer sized by the deflate bound (plus
/// `wrapperExtra` bytes the bound does not count).
std::optional<std::string> deflateWhole(std::string_view bytes, int level, int windowBits, int memLevel,
                                        size_t wrapperExtra) {
  if (bytes.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string output(deflateBound(&stream, static_cast<uLong>(bytes.size())) + wrapperExtra, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  const int result = deflate(&stream, Z_FINISH);
  const uLong produced = stream.total_out;
  if (deflateEnd(&stream) != Z_OK || result != Z_STREAM_END) return std::nullopt;
  output.resize(produced);
  return output;
}

}  // namespace

std::optional<std::string> gzipCompress(std::string_view bytes) {
  // The bound holds the zlib wrapper; the gzip wrapper is 12 bytes longer.
  return deflateWhole(bytes, Z_DEFAULT_COMPRESSION, 31, 9, 12);
}

std::optional<std::string> zlibCompress(std::string_view bytes, int level) { return deflateWhole(bytes, level, 15, 8, 0); }

std::optional<std::string> inflateStream(std::string_view bytes, int windowBits, size_t maxOutputBytes) {
  if (bytes.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
  size_t capacity = std::min(maxOutputBytes, std::max<size_t>(bytes.size() * 2, 64));
  std::string output(capacity, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  size_t produced = 0;
  int result = Z_OK;
  for (;;) {
    const size_t room = std::min<size_t>(output.size() - produced, std::numeric_limits<uInt>::max());
    stream.next_out = reinterpret_cast<Bytef*>(output.data() + produced);
    stream.avail_out = static_cast<uInt>(room);
    result = inflate(&stream, Z_NO_FLUSH);
    produced += room - stream.avail_out;
    if (result == Z_STREAM_END) break;
    // Z_BUF_ERROR with output room left means the input ended before the stream did.
    if (result != Z_OK && !(result == Z_BUF_ERROR && stream.avail_out == 0)) break;
    if (stream.avail_out != 0) {
      if (stream.avail_in == 0) break;  // truncated
      continue;
    }
    if (output.size() >= maxOutputBytes) break;  // would exceed the cap
    output.resize(std::min(maxOutputBytes, output.size() * 2));
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  output.resize(produced);
  return output;
}

}  // namespace platform
