// An encoded image read where it lies (internal to platform/images): the bytes of an
// EncodedSource, in memory or in its file, read at the offsets a decoder asks for, so a decoder
// that reads files as it goes (PNG, GIF, TIFF, BMP) never holds the file whole, and one code
// path reads both. A file is read through its stream's own buffer: reads that follow one another
// seek nowhere.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/images/decoded_image.h"

namespace platform {

class SourceReader {
 public:
  /// Over `source`'s bytes, or its file (its size found by seeking to its end: 0 when it cannot be).
  explicit SourceReader(const EncodedSource& source)
      : bytes_(source.file == nullptr ? source.bytes : nullptr),
        size_(source.file == nullptr && source.bytes != nullptr ? source.size : 0),
        file_(source.file) {
    if (file_ == nullptr || fseeko(file_, 0, SEEK_END) != 0) return;
    const off_t end = ftello(file_);
    if (end > 0) size_ = static_cast<uint64_t>(end);
  }

  /// The source's size in bytes.
  [[nodiscard]] uint64_t size() const { return size_; }
  /// The source's bytes when they are in memory; null for a file.
  [[nodiscard]] const uint8_t* bytes() const { return bytes_; }
  /// The source's file, for a decoder that reads it itself (a HEIF's, where its boxes say); null
  /// for bytes in memory. Its stream's place is then unknown here: the next readAt seeks.
  [[nodiscard]] std::FILE* file() {
    at_ = kNowhere;
    return file_;
  }

  /// Reads the `count` bytes at `offset` into `out`; false when they are not all there (past the
  /// end, or a file that cannot be read or was cut short while it is read).
  [[nodiscard]] bool readAt(uint64_t offset, size_t count, uint8_t* out) {
    if (offset > size_ || count > size_ - offset) {
      pastEnd_ = true;
      return false;
    }
    if (count == 0) return true;
    if (file_ == nullptr) {
      std::memcpy(out, bytes_ + offset, count);
      return true;
    }
    if (offset != at_ && fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
      at_ = kNowhere;
      return false;
    }
    const size_t read = std::fread(out, 1, count, file_);
    at_ = read == count ? offset + count : kNowhere;
    return read == count;
  }

  /// Reads at most `count` bytes at `offset` (fewer at the end), into `out`: how many, 0 when they
  /// cannot be read.
  [[nodiscard]] size_t readSome(uint64_t offset, size_t count, uint8_t* out) {
    const size_t n = offset < size_ ? static_cast<size_t>(std::min<uint64_t>(count, size_ - offset)) : 0;
    if (n < count) pastEnd_ = true;
    return readAt(offset, n, out) ? n : 0;
  }

  /// Whether a read asked for bytes past the source's end: a decoder that then fails without a
  /// word of its own read a file cut short.
  [[nodiscard]] bool readPastEnd() const { return pastEnd_; }

 private:
  static constexpr uint64_t kNowhere = UINT64_MAX;
  const uint8_t* bytes_;
  uint64_t size_;
  std::FILE* file_;
  uint64_t at_ = kNowhere;  // where the file's stream stands, when known
  bool pastEnd_ = false;
};

}  // namespace platform
