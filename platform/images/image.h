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
// - Every picture not decoded can be told as a refusal record (PictureRefusal, picture_refusal.h)
//   the caller gives: its kind (a bound, damage, a format not read, a shortage, a file that cannot
//   be read), which a caller branches on; its format; and its words, made by the driver in one
//   shape from the decoder's reason: the format named first, then the image's size where its
//   headers give one, then the bound it passes or where it broke (a file cut short, libpng's,
//   libjpeg's and libtiff's own words), bytes in MB of 2^20 with one decimal, counts grouped.
// - A picture is given as it is shown: turned upright for the orientation its file names, read
//   once for every road, from bytes or a file, where its format keeps it (namedOrientation,
//   image_metadata.h: a JPEG's APP1 block, a PNG's eXIf chunk wherever it lies, a WebP's EXIF
//   chunk, a TIFF's tag, a HEIF's Exif item where the image's own 'irot' and 'imir' do not say how
//   it is turned), by every decode here, whatever the format, and turned by orientation.h alone (a
//   HEIF's 'irot' and 'imir' are applied by the row filter as its rows go out). A picture turned
//   so is held as a bitmap while it is written as PNG, as it cannot be written row by row.
// - A damaged or truncated file gives null, refused as damage; decoding never throws or ends the process.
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
/// covering the size, the others from their own rows, the rows box-filtered once, straight to the size
/// asked, as they come; and then, unless
/// `orientation` is asStored, turned upright for the orientation its file names (namedOrientation;
/// its sides swapped for 5 to 8), what the turn holds counted in `bounds`. Null, its refusal made into `refusal` when given, as imageWithBytes.
[[nodiscard]] Ref<DecodedImage> decodeImageScaledTo(const EncodedSource& source, uint32_t width, uint32_t height,
                                                    const DecodeBounds& bounds, PictureRefusal* refusal = nullptr,
                                                    Orientation orientation = Orientation::upright);

/// The image of `source` that fills a box of `width` × `height` (of the picture as stored): its
/// centred part of those proportions, placed by the picture's own size and centre (not a decoder's
/// rounded scale of it), scaled to `width` × `height` (each side at most the part's own) as
/// decodeImageScaledTo scales a picture, its rows cut as they are scaled; then turned upright as
/// decodeImageScaledTo turns it. A HEIF grid decodes only the tiles the part touches.
[[nodiscard]] Ref<DecodedImage> decodeImageFilling(const EncodedSource& source, uint32_t width, uint32_t height,
                                                   const DecodeBounds& bounds, PictureRefusal* refusal = nullptr,
                                                   Orientation orientation = Orientation::upright);

/// What decoding `source` as `request` asks under `bounds` holds at its peak on `road`, reckoned from
/// its headers before any picture is decoded: the one figure its decode's memory bound is checked
/// against (DecodedImage's entry points on the bitmap road, writePNGFromFile's rows to a PNG, an
/// image source's thumbnail), so a caller that makes several at once admits each by it. Everything
/// the road holds is in it: the file's bytes where they are read whole, the decoder's own memory
/// (a HEIF's planes, the colour transform), the bitmap and the row filter, the PNG encoder's row,
/// a thumbnail's resampling and its turn upright. It may be over `bounds.maxBytes` (the caller
/// weighs it); nullopt (its refusal made into `refusal`, when given) for a file that is no image read here,
/// that cannot be read, or that is over another bound. A file is left at its start. The size the
/// picture is made at (before it is turned upright) into `madeWidth` x `madeHeight`, when given.
[[nodiscard]] std::optional<uint64_t> reckonDecodeBytes(const EncodedSource& source, const DecodeBounds& bounds,
                                                        const DecodeRequest& request, DecodeRoad road,
                                                        PictureRefusal* refusal = nullptr, uint32_t* madeWidth = nullptr,
                                                        uint32_t* madeHeight = nullptr);

}  // namespace platform
