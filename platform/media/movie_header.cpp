// See movie_header.h.
#include "platform/media/movie_header.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/files/file_system.h"

namespace platform {

namespace {

// Each byte is widened before its shift; as a plain int, a high first byte would be shifted into
// the sign bit.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

/// The start and end of the body of the first box of `type` among the boxes in [begin, end).
std::optional<std::pair<uint64_t, uint64_t>> findBox(const ReadAt& read, uint64_t begin, uint64_t end, const char* type) {
  uint64_t pos = begin;
  // pos never passes end, because each size is checked before it is added, so the unsigned
  // subtraction cannot wrap. Fewer than 8 bytes left cannot hold a header and end the walk.
  for (size_t n = 0; n < kMaxBoxesPerLevel && end - pos >= 8; ++n) {
    uint8_t header[16];
    if (read(pos, header, 8) != 8) return std::nullopt;
    uint64_t size = be32(header);
    uint64_t headerSize = 8;
    // The real size follows the type as 8 more bytes, which makes the header 16 bytes long.
    if (size == 1) {
      if (end - pos < 16 || read(pos + 8, header + 8, 8) != 8) return std::nullopt;
      size = be64(header + 8);
      headerSize = 16;
    } else if (size == 0) {
      size = end - pos;  // the last box: to the end of its container
    }
    // A size smaller than its own header would give a body that ends before it starts. Comparing
    // with end - pos avoids the overflow that pos + size could have with a 64-bit size.
    if (size < headerSize || size > end - pos) return std::nullopt;
    // The size counts the header: a box at 100 with size 108 and an 8-byte header gives the body
    // 108 to 208.
    if (std::memcmp(header + 4, type, 4) == 0) return std::make_pair(pos + headerSize, pos + size);
    pos += size;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MovieDuration> readMovieDuration(const ReadAt& read, uint64_t size) {
  auto moov = findBox(read, 0, size, "moov");
  if (!moov) return std::nullopt;
  // Searching only the body of the outer box keeps a box of this type elsewhere in the file from
  // matching.
  auto mvhd = findBox(read, moov->first, moov->second, "mvhd");
  if (!mvhd) return std::nullopt;
  // version(1) flags(3), then creation and modification times, the timescale and the duration:
  // 4-byte times and duration in version 0, 8-byte ones in version 1.
  uint8_t body[32];
  const uint64_t available = mvhd->second - mvhd->first;
  if (available < 4 || read(mvhd->first, body, 4) != 4) return std::nullopt;
  const uint8_t version = body[0];
  // Version 0 needs 4 + 4 + 4 + 4 + 4 = 20 bytes, version 1 needs 4 + 8 + 8 + 4 + 8 = 32; later
  // fields are not read.
  const size_t needed = version == 1 ? 32 : 20;
  if (version > 1 || available < needed || read(mvhd->first, body, needed) != needed) return std::nullopt;
  MovieDuration out;
  if (version == 1) {
    out.timescale = be32(body + 20);
    out.duration = be64(body + 24);
    if (out.duration == UINT64_MAX) return std::nullopt;
  } else {
    out.timescale = be32(body + 12);
    out.duration = be32(body + 16);
    if (out.duration == UINT32_MAX) return std::nullopt;
  }
  // Within these limits both numbers fit the signed value and timescale of a CMTime.
  if (out.timescale == 0 || out.timescale > INT32_MAX || out.duration > INT64_MAX) return std::nullopt;
  return out;
}

std::optional<MovieDuration> readMovieDuration(const uint8_t* bytes, size_t size) {
  return readMovieDuration(
      [bytes, size](uint64_t offset, void* buffer, size_t length) -> size_t {
        if (offset >= size) return 0;
        // The check above keeps this subtraction from wrapping.
        const size_t n = std::min<uint64_t>(length, size - offset);
        std::memcpy(buffer, bytes + offset, n);
        return n;
      },
      size);
}

std::optional<MovieDuration> readMovieDurationOfFile(const std::string& path) {
  fs::PieceFile file;
  if (!file.openForReading(path, fs::FinalLink::follow)) return std::nullopt;
  std::string piece;
  return readMovieDuration(
      [&file, &piece](uint64_t offset, void* buffer, size_t length) -> size_t {
        if (!file.read(offset, length, piece)) return 0;
        // The piece must be no longer than the requested length, which is all the buffer is sure
        // to hold.
        std::memcpy(buffer, piece.data(), piece.size());
        return piece.size();
      },
      file.size());
}

}  // namespace platform
