// See jpeg_segments.h.
#include "platform/images/jpeg_segments.h"

namespace platform {

namespace {

/// The input read a window at a time: the walk looks at its bytes one by one (stray bytes, fill),
/// a read each window rather than each byte. A window starts where a byte outside it is asked, so
/// the bytes after a segment skipped come in one read.
class Window {
 public:
  explicit Window(const JPEGReadSome& read) : read_(read) {}

  /// The byte at `offset` into `out`; false past the input's end (or where it cannot be read).
  bool byteAt(uint64_t offset, uint8_t& out) {
    if (offset < start_ || offset - start_ >= size_) {
      start_ = offset;
      size_ = read_(offset, sizeof bytes_, bytes_);
      if (size_ == 0) return false;
    }
    out = bytes_[offset - start_];
    return true;
  }

 private:
  const JPEGReadSome& read_;
  uint64_t start_ = 0;
  size_t size_ = 0;
  uint8_t bytes_[4096];
};

/// Whether libjpeg passes over a segment of `marker` whose length is under 2 (APPn, COM and DNL,
/// the segments it skips or reads only as far as their length says) rather than refusing the file.
bool skipsBogusLength(uint8_t marker) { return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xDC; }

}  // namespace

JPEGHeaderEnd walkJPEGHeader(const JPEGReadSome& read, const std::function<bool(const JPEGSegment&)>& visit,
                             uint64_t* strayBytes) {
  Window input(read);
  uint64_t stray = 0;
  const auto ended = [&](JPEGHeaderEnd end) {
    if (strayBytes != nullptr) *strayBytes = stray;
    return end;
  };
  uint8_t first = 0, second = 0;
  if (!input.byteAt(0, first) || !input.byteAt(1, second) || first != 0xFF || second != 0xD8) {
    return ended(JPEGHeaderEnd::notJPEG);
  }
  uint64_t at = 2;
  for (size_t segments = 0;;) {
    // The next marker as libjpeg's next_marker finds it: bytes up to a 0xFF skipped as stray, the
    // 0xFF bytes after it fill, and a 0x00 after them a stuffed pair (two stray bytes) passed over.
    // Fill past a marker's own 0xFF counts against the bound as stray bytes do.
    uint8_t marker = 0;
    while (marker == 0) {
      uint8_t byte = 0;
      if (!input.byteAt(at++, byte)) return ended(JPEGHeaderEnd::inputEnd);
      while (byte != 0xFF) {
        if (++stray > kJPEGMaxStrayBytes) return ended(JPEGHeaderEnd::strayBytes);
        if (!input.byteAt(at++, byte)) return ended(JPEGHeaderEnd::inputEnd);
      }
      if (!input.byteAt(at++, byte)) return ended(JPEGHeaderEnd::inputEnd);
      while (byte == 0xFF) {
        if (++stray > kJPEGMaxStrayBytes) return ended(JPEGHeaderEnd::strayBytes);
        if (!input.byteAt(at++, byte)) return ended(JPEGHeaderEnd::inputEnd);
      }
      marker = byte;
      if (marker == 0 && (stray += 2) > kJPEGMaxStrayBytes) return ended(JPEGHeaderEnd::strayBytes);
    }
    if (++segments > kJPEGMaxHeaderSegments) return ended(JPEGHeaderEnd::manySegments);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // RSTn, TEM: no length
    if (marker == 0xD9) return ended(JPEGHeaderEnd::imageEnd);
    if (marker == 0xD8) return ended(JPEGHeaderEnd::damaged);  // a second start of image: libjpeg refuses it
    uint8_t high = 0, low = 0, last = 0;
    if (!input.byteAt(at, high) || !input.byteAt(at + 1, low)) return ended(JPEGHeaderEnd::inputEnd);
    const uint32_t length = uint32_t{high} << 8 | low;
    if (length < 2) {
      // A length libjpeg takes as bogus: it reads no body of an APPn, COM or DNL segment, the bytes
      // after the length up to the next marker then skipped as stray; it refuses any other.
      if (!skipsBogusLength(marker)) return ended(JPEGHeaderEnd::damaged);
      at += 2;
      continue;
    }
    // The whole segment within the input, its last byte read (the window then holds what follows).
    if (!input.byteAt(at + length - 1, last)) return ended(JPEGHeaderEnd::inputEnd);
    if (!visit(JPEGSegment{marker, at + 2, length - 2})) return ended(JPEGHeaderEnd::visitorStop);
    if (marker == 0xDA) return ended(JPEGHeaderEnd::scan);
    at += length;
  }
}

}  // namespace platform
