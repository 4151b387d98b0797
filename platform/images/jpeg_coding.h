// JPEG coding: the one JPEG decoder of this layer, which gives its rows to the driver
// (decodePicture, image_decoders.h) at libjpeg-turbo's DCT scales: the driver picks the least that
// covers the size it chose (to stay under a pixel cap, or because a smaller image is wanted) and
// scales its rows the rest of the way, so a large photo is never decoded whole; the same rows go
// to a PNG one at a time (writePictureAsPNG, image_decoders.h); and JPEG encoding with a quality.
//
// What a decode may hold is bounded by DecodeBounds (image.h): the bitmap it makes (`maxPixels`,
// over which the file is decoded scaled down) and everything held at once (`maxBytes`: the bitmap
// and what scales into it, and libjpeg's own memory). A progressive file (or one whose components
// come in separate scans) is gathered whole before its first row comes out, so it holds the DCT
// coefficients of the whole image at full size whatever the scale (2 bytes a sample: an 8192 ×
// 8192 progressive photo needs 192 MB even at 1/8, a 566-byte file can declare it); every file
// holds a few rows of samples. This is reckoned from the header at each scale (PictureRows::heldAt),
// before any of it is taken, and such a file is refused; libjpeg's own memory limit (`max_memory_to_use`) is set to what is left
// as a second fence, and going over it is a decoding error like any other.
//
// A decode is bounded in time too: a multi-scan file passes over all its coefficients once a
// scan, and a scan header is a few bytes, so a file of 1 MB can ask for 100,000 passes. The
// decoders count scans through libjpeg's progress monitor and stop a file of more than
// kJPEGMaxScans (libjpeg-turbo's own tools and fuzzers use this limit); and in a multi-scan file
// scans out of progression order stop the decode as libjpeg-turbo's strict mode would. A scan that
// ends before its data at a marker of the file (a few bytes lost) is finished by libjpeg and drawn,
// as djpeg draws it: a file of thousands of such scans is stopped by the scan limit all the same.
//
// The file's end: a picture whose every row decodes from the file's own bytes is shown when its
// end marker is missing or junk without a marker follows its last scan, as libjpeg decodes it
// with the marker its sources hand at a file's end. One whose rows run past the file (a scan's
// data needed past it, a segment cut, or, of several scans, a component or a progressive
// coefficient never given) is refused as cut short, on one line. An arithmetic-coded file, whose
// decoder pads its data without a word, is refused as cut short whenever it reaches the file's end.
//
// The header's segments are walked first as the headers' reader walks them (jpeg_segments.h): the
// pieces of a profile are found there, and a header over the walk's bounds (stray bytes between
// its segments, their number) is refused saying which, so that no file is given a size by one
// reader and read otherwise by the other.
//
// The colour profile a JPEG embeds (APP2 markers "ICC_PROFILE", up to 255: the file's own bound) is
// read once the header is and the bounds are checked, before libjpeg takes its buffers: its pieces, noted where they lie as the header's walk meets them, in any order,
// are read in their order into one buffer, and kept with the decoded image (color_profile.h) when
// it fits in what the decode can spare beside its own memory (DecodeBounds::maxBytes), its
// transform's building counted too; else it is dropped, told on one line naming memory, and the
// image kept as sRGB. An image only drawn (DecodeBounds::profileForDrawing) keeps only the tags
// its conversion reads. Pieces that make no profile (one twice, one missing, their counts at odds)
// drop it, told why. The encoder writes an image's profile back in APP2 markers. A grey or CMYK
// file's profile (of its own colour model) converts its rows to sRGB as they are decoded instead
// (only the tags that conversion reads are kept), and the image carries none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/files/file_system.h"
#include "platform/images/decoded_image.h"
#include "platform/images/source_reader.h"

namespace platform {

/// The most scans a JPEG may have: ordinary progressive files have about ten.
inline constexpr int kJPEGMaxScans = 500;

/// The JPEG `reader` reads (bytes in memory, or a file read as it decodes), given as its header,
/// its profile and its rows (PictureRows: the driver chooses the size and checks the bounds before
/// libjpeg takes any pixel or coefficient memory): RGBA rows (grey, YCbCr, RGB, and CMYK or YCCK
/// turned into RGB; a file with an Adobe marker stores its inks inverted) at libjpeg's DCT scales
/// (RowSizes::eighths), what libjpeg holds at each scale reckoned (see above), its profile read in
/// the room the driver gives. A decode stopped for its scans hands its reason. Null when the codec
/// library is missing.
[[nodiscard]] std::unique_ptr<PictureRows> openJPEGRows(SourceReader& reader, const DecodeBounds& bounds);

/// `UIImageJPEGRepresentation`: the image as baseline JPEG (alpha dropped) with `quality` from 0
/// to 1 (clamped), its profile (when it has one) in APP2 markers; null when encoding fails.
[[nodiscard]] Ref<Data> imageJPEGRepresentation(const DecodedImage& image, double quality);

}  // namespace platform
