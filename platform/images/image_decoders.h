// The decoders of the formats (internal to platform/images), one row each under the one driver
// (image.cpp: DecodedImage's entry points and decodeImageScaledTo). A format's decoder is given
// its source and the size wanted and gives the picture as stored, within the decode's bounds; the
// driver picks the decoder by the file's signature (kImageFormats), reads a file whole first for a
// decoder that does not read files as it goes (at most maxFileBytes of it, its bytes then counted
// against the bounds), turns the picture upright for the orientation its file names
// (orientation.h), scales a picture that covers the size wanted to that size (row_scaler.h), and
// writes a picture as PNG, row by row through the decoder's own road where it has one.
//
// Adding a format is a file of its decoder and a row of kImageFormats and of the table here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/files/file_system.h"
#include "platform/formats/image_signature.h"
#include "platform/images/decoded_image.h"

namespace platform {

struct ImageDecoder {
  ImageSignature format;
  /// The picture of `source` as `request` asks, in the orientation it is stored in, under `bounds`;
  /// null for a damaged file or one over a bound (worded into `refusal`, when given, as one line).
  /// A file source only when `readsFiles`.
  Ref<DecodedImage> (*decode)(const EncodedSource& source, const DecodeBounds& bounds, const DecodeRequest& request,
                              std::string* refusal);
  /// Whether `decode` reads a file as it goes; else the driver reads it whole first.
  bool readsFiles;
  /// The most bytes of a file the driver reads whole under `bounds`, its bytes then held while it
  /// decodes (null: all of `bounds.maxBytes`).
  uint64_t (*maxFileBytes)(const DecodeBounds& bounds);
  /// The picture read from `file` handed to `sink` as PNG at the withinBound size, one row at a
  /// time as it is decoded, no bitmap of it held; null when the format has no such road (its
  /// withinBound picture is written). False as `decode` is null, or when the sink refused a piece.
  bool (*transcodeToPNG)(std::FILE* file, const DecodeBounds& bounds, const fs::ByteSink& sink, std::string* refusal);
  /// The size and the EXIF fields its headers give, from bytes of the format (by signature) into
  /// `out` (image_metadata.h: the headers' reader every caller goes through).
  void (*readHeader)(const uint8_t* bytes, size_t size, ImageMetadata& out);
  /// The orientation its file names, read where the format keeps it, from bytes or a file;
  /// nullopt for none (namedOrientation, image_metadata.h, the one reading every road goes
  /// through).
  std::optional<uint32_t> (*readOrientation)(const EncodedSource& source);
};

/// The decoder of `format`; null for none.
[[nodiscard]] const ImageDecoder* imageDecoder(ImageSignature format);

}  // namespace platform
