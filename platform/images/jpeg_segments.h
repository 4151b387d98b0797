// A JPEG's header segments walked as libjpeg walks them (internal to platform/images): the one
// reading of the segments before a JPEG's first scan, which the headers' reader (its size and EXIF
// block: image_metadata.h) and the decoder (where its colour profile's pieces lie, jpeg_coding.h)
// both take, so that no two readers of one file disagree on what its header says.
//
// As libjpeg's marker reader (`next_marker`): after the start-of-image marker, segments follow one
// another; 0xFF bytes before a marker are fill, and any other bytes before it (a writer's padding,
// stray zeros, a stuffed 0xFF 0x00 pair) are skipped, as libjpeg skips them with a warning
// ("N extraneous bytes before marker 0xNN"). Unlike libjpeg, which skips any number, the walk skips
// at most kJPEGMaxStrayBytes of them and of fill in all before the first scan, so a file of junk
// is not read to its end for a header it does not have: past that the walk ends, and the decoder
// refuses the file saying so. Markers without a length (RSTn, TEM) are passed over; every other
// segment's length is read and its body skipped, and a segment that runs past the input ends the
// walk as the input's end. A length under 2 (too short to count its own two bytes) libjpeg takes
// as bogus: an APPn, COM or DNL segment's it passes over with no body (the walk does not visit it),
// the bytes after the length up to the next marker then stray; for any other segment it refuses
// the file ("Bogus marker length"), and the walk ends as damaged. The walk ends at the first
// start-of-scan (SOS) segment, at an end-of-image marker, or past kJPEGMaxHeaderSegments markers
// (a profile takes 255 at most).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

/// The most bytes skipped before the markers of a JPEG's header, stray (not a marker) and 0xFF fill
/// past a marker's own, in all: a writer's padding is a few bytes; this is a segment's largest size.
inline constexpr uint64_t kJPEGMaxStrayBytes = 64 * 1024;
/// The most markers walked before a JPEG's first scan.
inline constexpr size_t kJPEGMaxHeaderSegments = 4096;

/// One segment of a JPEG's header: its marker (the byte after 0xFF), where its body lies (after its
/// two bytes of length) and the body's size.
struct JPEGSegment {
  uint8_t marker = 0;
  uint64_t at = 0;
  uint32_t size = 0;
};

/// How a walk of a JPEG's header ended.
enum class JPEGHeaderEnd {
  scan,          // at the first SOS segment (visited)
  imageEnd,      // at an end-of-image marker before any scan
  inputEnd,      // the input ended, or a segment runs past it
  strayBytes,    // more than kJPEGMaxStrayBytes stray and fill bytes
  manySegments,  // more than kJPEGMaxHeaderSegments markers
  damaged,       // a length under 2 (but on APPn, COM, DNL), or a second start of image: libjpeg refuses both
  visitorStop,   // the visitor asked to stop
  notJPEG,       // no start-of-image marker first
};

/// Reads at most `count` bytes at `offset` of the input into `out`: how many, 0 past its end or when
/// it cannot be read.
using JPEGReadSome = std::function<size_t(uint64_t offset, size_t count, uint8_t* out)>;

/// Walks the header of the JPEG `read` reads (from its start-of-image marker), calling `visit` for
/// each segment with a length in the order they come, the first SOS last; `visit` returns false to
/// end the walk. `strayBytes`, when given, is set to the stray and fill bytes skipped.
JPEGHeaderEnd walkJPEGHeader(const JPEGReadSome& read, const std::function<bool(const JPEGSegment&)>& visit,
                             uint64_t* strayBytes = nullptr);

/// The frame header's (SOFn) markers: SOF0 to SOF15 but DHT (0xC4), JPG (0xC8) and DAC (0xCC).
[[nodiscard]] constexpr bool isJPEGFrameMarker(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace platform
