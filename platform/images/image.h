// Decoded images (`UIImage` as the notification service and the share extension use it):
// decoding downloaded bytes into an RGBA bitmap and encoding such a bitmap as PNG. Images that
// are drawn (widgets) are the drawing layer's `platform::Image` (platform/graphics/bitmap.h).
//
// What holds for bytes from outside (a download named by a push):
// - The format is recognised by its signature, never by a file name or a server's word: PNG,
//   JPEG, WebP (an animated WebP gives its first frame, as composed on its canvas), HEIF
//   (heif_coding.h), GIF (its first frame: gif_coding.h), TIFF (tiff_coding.h) and BMP
//   (bmp_coding.h) are decoded; anything else gives null.
// - The dimensions are checked before any pixel memory is taken: a bitmap of more than kMaxPixels
//   pixels (or the caller's smaller bound), or an image with a side of zero, gives null.
// - What is held is what the caller keeps, made as the rows are decoded where the format allows:
//   a JPEG is scaled in its inverse DCT, to the least eighth that covers the size, its rows
//   box-filtered the rest of the way as they come; a PNG's rows are box-filtered one at a time as libpng
//   gives them (row_scaler.h), as are a HEIF's, a GIF's, a TIFF's and a BMP's as they come
//   (decoded at 1/2, 1/4 or 1/8 over the pixel bound, as a JPEG is); a still WebP is scaled by
//   libwebp's own scaler as it decodes. So a picture written as PNG (writePNGFromFile) is never
//   held as a bitmap unless it is turned upright or a WebP, and one scaled down (decodeImageScaledTo, image
//   sources' thumbnails) only at its scaled size. Where the format needs the whole picture, an
//   interlaced PNG (whose passes are gathered in a bitmap), a lossless WebP (its decoder's 32-bit
//   picture) or an animated WebP (its canvases), the pixel bound applies to that picture, and an
//   image over it is refused on its one line.
// - So is the memory the decode would hold at once (DecodeBounds::maxBytes): what the caller's
//   process can spare for one image, not the bitmap's size. One account counts it, reckoned from
//   the headers before any of it is taken: the bitmap when one is made (whole, or at the scaled
//   size), the rows it scales through, the colour profile's bytes, and the decoder's own memory.
//   What the decoder holds, by format: a JPEG's coefficients of the whole image when the file has
//   several scans (progressive), and its row buffers (jpeg_coding.h); a PNG's two rows of the file
//   (an interlaced one's whole picture); a WebP's whole 32-bit picture when lossless, its alpha
//   plane and rows when lossy; an animated WebP's two canvases of RGBA besides its first frame's
//   decoder; a HEIF's HEVC picture whole, at any size wanted (heif_coding.h); a GIF's, a TIFF's and
//   a BMP's rows (an interlaced GIF's frame of palette indices). The compressed input, when the
//   caller holds it in memory, is the caller's to count (it gives what is left). libjpeg's own
//   memory limit is set to what is left as a second fence, as is libtiff's.
//   A picture decoded by rows is bounded in work by its pixels at 1/8: an image whose sides at
//   1/8 are still over the pixel bound is refused, whatever it is scaled to.
// - So is the work: a JPEG of more than kJPEGMaxScans scans, or whose scans come out of
//   progression order (jpeg_coding.h), is stopped; a PNG of more than kPNGMaxChunks chunks besides
//   its image data, or an animated one of more than kMaxAnimationFrames frames, is refused before
//   it is decoded, and its text, its animation and other chunks no image needs are skipped unread;
//   a WebP's container is checked whole before any frame is decoded, and only its first frame is;
//   a GIF of more than kMaxAnimationFrames frames is refused before any is decoded.
// - A refusal for a bound can be worded, as one line saying what the image is and which bound it
//   passes, into a `refusal` string the caller gives: the driver words every decoder's reason in
//   one shape, the format named first, then the image's size where its headers give it and the
//   bound, bytes in MB with one decimal. Other failures (not an image, damaged, not readable) leave
//   it as it is.
// - A picture is given as it is shown: turned upright for the orientation its file names, read
//   once for every road, from bytes or a file, where its format keeps it (namedOrientation,
//   image_metadata.h: a JPEG's APP1 block, a PNG's eXIf chunk wherever it lies, a WebP's EXIF
//   chunk, a TIFF's tag, a HEIF's Exif item where the image's own 'irot' and 'imir' do not say how
//   it is turned), by every decode here, whatever the format, and turned by orientation.h alone (a
//   HEIF's 'irot' and 'imir' are applied by the row filter as its rows go out). A picture turned
//   so is held as a bitmap while it is written as PNG, as it cannot be written row by row.
// - A damaged or truncated file gives null; decoding never throws or ends the process.
// - A decoded image knows its colour space (color_profile.h): the ICC profile its file embeds,
//   or sRGB when it has none (or one that does not parse, or does not fit in what the decode can
//   spare beside its own memory: dropped, told on one line, never the image). Its pixels are the file's own values:
//   encoding it again writes the profile with them; drawing it converts them (inSRGB). A grey or
//   CMYK file's own profile converts its pixels to sRGB as it is decoded, and the image is sRGB.
// - A PNG's values are libpng's scaled to 8 bits, whatever its depth; a gAMA chunk is applied
//   (the values turned to the sRGB curve) unless an sRGB chunk or a profile governs the file. An
//   animated PNG gives its default image (the first frame).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "platform/images/decoded_image.h"

namespace platform {

/// The size (as shown) of a smaller picture of its image that the file `file` (at its start; left
/// there) holds and decodeImageScaledTo decodes to cover `width` x `height` (as shown) in its place:
/// a HEIF's smallest thumbnail item that covers it; nullopt when there is none (the image itself is
/// decoded).
[[nodiscard]] std::optional<std::pair<uint32_t, uint32_t>> smallerPictureCovering(std::FILE* file, uint32_t width,
                                                                                 uint32_t height);

/// The image of `source` (any format, from bytes or from a file: read as it decodes, or whole first
/// as imageWithContentsOfFile reads it) scaled down to `width` × `height` of the picture as stored (each
/// side at most the image's own), box-filtered, under `bounds` (its pixels those of the result): a
/// PNG by rows as it is read, a still WebP by libwebp as it decodes, a JPEG from its least DCT scale
/// covering the size as its rows come, the others as their rows come, then resampled; and then, unless
/// `orientation` is asStored, turned upright for the orientation its file names (namedOrientation;
/// its sides swapped for 5 to 8), what the turn holds counted in `bounds`. Null, and a refusal for a bound worded into `refusal` when given, as imageWithBytes.
[[nodiscard]] Ref<DecodedImage> decodeImageScaledTo(const EncodedSource& source, uint32_t width, uint32_t height,
                                                    const DecodeBounds& bounds, std::string* refusal = nullptr,
                                                    Orientation orientation = Orientation::upright);

}  // namespace platform
