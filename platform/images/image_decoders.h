// The decoders of the formats (internal to platform/images), one row each under the one driver
// (image.cpp: DecodedImage's entry points and decodeImageScaledTo). A format's decoder gives its
// header and its rows (PictureRows), and decodePicture here chooses their size, checks the bounds,
// gives the profile its room, filters the rows and words the refusal; the driver picks the decoder by the file's signature (kImageFormats), reads a file whole first for a
// decoder that does not read files as it goes (at most maxFileBytes of it, its bytes then counted
// against the bounds), turns the picture upright for the orientation its file names
// (orientation.h), scales a picture that covers the size wanted to that size (row_scaler.h), and
// writes a picture as PNG, row by row as it is decoded (writePictureAsPNG, on the same road).
//
// The driver also holds every decode to the one cap of its worker threads (DecodeBounds::
// kMostDecodeThreads), and counts the libraries a format maps at first use (ImageDecoder::libraries)
// in its figure and against its bound.
//
// Adding a format is a file of its decoder and a row of kImageFormats and of the table here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/files/file_system.h"
#include "platform/formats/image_signature.h"
#include "platform/images/decode_scale.h"
#include "platform/images/decoded_image.h"
#include "platform/images/source_reader.h"

namespace platform {

namespace codecs {
struct FirstUseLibraries;
}  // namespace codecs

struct ImageDecoder {
  ImageSignature format;
  /// The picture `reader` reads, as its header, profile and rows (PictureRows), its decoder's
  /// allocations within `bounds`; null when it cannot be read.
  std::unique_ptr<PictureRows> (*openRows)(SourceReader& reader, const DecodeBounds& bounds);
  /// Whether its decoder reads a file as it goes; else the driver reads it whole first.
  bool readsFiles;
  /// The most bytes of a file the driver reads whole under `bounds`, its bytes then held while it
  /// decodes (null: all of `bounds.maxBytes`).
  uint64_t (*maxFileBytes)(const DecodeBounds& bounds);
  /// The size and the EXIF fields its headers give, from bytes of the format (by signature) into
  /// `out` (image_metadata.h: the headers' reader every caller goes through).
  void (*readHeader)(const uint8_t* bytes, size_t size, ImageMetadata& out);
  /// The orientation its file names, read where the format keeps it, from bytes or a file;
  /// nullopt for none (namedOrientation, image_metadata.h, the one reading every road goes
  /// through).
  std::optional<uint32_t> (*readOrientation)(const EncodedSource& source);
  /// The libraries its decoder maps at first use that nothing else of a process maps (null: none
  /// worth counting): until they are mapped, the driver counts what they keep resident in the
  /// decode's figure and against its memory bound (codec_libraries.h), so that no caller reads a
  /// file to choose its bound.
  const codecs::FirstUseLibraries* libraries = nullptr;
};

/// The decoder of `format`; null for none.
[[nodiscard]] const ImageDecoder* imageDecoder(ImageSignature format);

/// What the libraries `decoder` maps at first use add to this process now (ImageDecoder::
/// libraries): what they keep resident until they are mapped, then 0. A caller whose picture takes
/// more than one road (rows to a PNG, then a bitmap when they come turned) weighs them once, when
/// it begins, and hands that to each (`libraries` below; nullopt: weighed as the road begins).
[[nodiscard]] uint64_t unmappedLibraryBytes(const ImageDecoder& decoder);

/// The picture of `source` as `request` asks, in the orientation it is stored in, under `bounds`,
/// through `decoder`: the size chosen here from its header (decodeSize), the bounds checked against what its decoder holds with the bitmap and
/// the row filter, its profile given its room, its rows filtered into the bitmap (ScaledBitmap),
/// and its refusal made (PictureRefusal: its kind, the decoder's reason after the picture's name and
/// size). Null for a damaged file or one over a bound (its refusal made into `refusal`, when given).
[[nodiscard]] Ref<DecodedImage> decodePicture(const ImageDecoder& decoder, const EncodedSource& source,
                                              const DecodeBounds& bounds, const DecodeRequest& request,
                                              PictureRefusal* refusal, std::optional<uint64_t> libraries = std::nullopt);

/// What the decode of the picture of `source` as `request` asks, under `bounds`, through `decoder`,
/// holds at its peak on `road` (a road of rows to a PNG as writePictureAsPNG takes it): the one
/// reckoning that decodePicture and writePictureAsPNG check their memory bound against, from its
/// header and the size chosen, nothing decoded (the decoder's leaner plans taken while it is over
/// `bounds.maxBytes`: PictureRows::leaner), with the libraries its decoder maps at first use until
/// they are mapped, and the size the picture is made at into `made` (when given). Whether it is within
/// `bounds.maxBytes` is the caller's to weigh; nullopt (worded into `refusal`, when given) for a
/// picture that cannot be read or is over another bound.
[[nodiscard]] std::optional<uint64_t> reckonPicture(const ImageDecoder& decoder, const EncodedSource& source,
                                                    const DecodeBounds& bounds, const DecodeRequest& request,
                                                    DecodeRoad road, PictureRefusal* refusal,
                                                    DecodeSize* made = nullptr,
                                                    std::optional<uint64_t> libraries = std::nullopt);

/// The refusal of a source of no format this system reads (by its signature), kind unread.
void noFormatRefused(PictureRefusal* refusal);

/// The file at `path` opened to be decoded: regular files only, opened without waiting (a FIFO in
/// the picture's place); null, its refusal made (kind io), when it is not one or cannot be opened.
[[nodiscard]] std::FILE* openPicture(const std::string& path, PictureRefusal* refusal);

/// How a picture written as PNG as it is decoded went (writePictureAsPNG).
enum class PNGRoad {
  written,  // the whole PNG handed to the sink
  failed,   // not written: a damaged file, one over a bound (its refusal made), or a sink that refused a piece
  bitmap,   // not begun (nothing handed to the sink): its rows are written turned; its picture is
            // to be decoded into a bitmap and that written
};

/// The picture of `source` handed to `sink` as PNG at the withinBound size, one row at a time as it
/// is decoded, no bitmap of it held: the same road as decodePicture (the size chosen, the bounds
/// checked, the profile read in its room and the refusal made alike), its rows made by the row
/// filter into a sink (ScaledBitmap) that hands each to the PNG encoder (PNGRowEncoder) as it is
/// made. What it holds: the decoder's own (a picture it holds whole, in a bitmap of its own), the
/// row filter's and the encoder's row. An opaque picture (RowsHeader::opaque) is written as RGB,
/// deflated as `effort` asks.
[[nodiscard]] PNGRoad writePictureAsPNG(const ImageDecoder& decoder, const EncodedSource& source,
                                        const DecodeBounds& bounds, const fs::ByteSink& sink, PictureRefusal* refusal,
                                        PNGEffort effort = PNGEffort::Small,
                                        std::optional<uint64_t> libraries = std::nullopt);

}  // namespace platform
