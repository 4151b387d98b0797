// A picture refused: the record the image driver makes from what a format's decoder hands it (or
// from its own checks: the bounds, the file's size, a file that is not one), and the one writer of
// its line, which every program prints as it is. A caller branches on the record's kind, never on
// its words: the words are for people.
//
// The line: the file (or URL), the picture as its headers give it (the format as kImageFormats
// names it, its size where they give one), then the reason in its decoder's words:
//
//   f/cut.png: a PNG of 1,024 x 768 pixels cut short after 1.3 MB, before its picture ends
//   f/crc.png: a PNG of 300 x 200 pixels that is damaged: libpng says "IDAT: CRC error"
//   f/big.jpg: a progressive JPEG of 8,192 x 8,192 pixels needs 192.1 MB to decode, over its
//              bound of 9.0 MB
//   f/huge.bmp: a file of 34.0 MB, over the share cap of 32.0 MB
//   f/pipe: a FIFO, not a regular file, not read
//
// Sizes are in MB of 2^20 bytes with one decimal (megabytes; a size under 1 MB in bytes), pixel
// counts grouped by thousands ("1,048,576 pixels").
#pragma once

#include <cstdint>
#include <string>

#include "platform/formats/image_signature.h"
#include "platform/images/byte_counts.h"

namespace platform {

/// What a refusal tells of: what a caller may do about it.
enum class RefusalKind {
  /// Over a bound of size, memory, work or count (the caller's or the decoder's own): a caller with
  /// more memory to give may read it again only where the bound is of memory (PictureRefusal::memory).
  bound,
  /// Damaged or cut short: it will not read, however it is asked.
  damage,
  /// A format, or a form of one, this system does not read (no image it knows; a BMP holding a JPEG).
  unread,
  /// Memory that could not be had when it was asked for.
  shortage,
  /// The file could not be read: not a regular file (a FIFO, a device), or a failed read.
  io,
};

/// The picture a refusal tells of: its format, its words as its headers give it ("a PNG of 300 x
/// 200 pixels", "a lossless WebP"; empty where the reason names it itself) and its size (0 x 0: not
/// known).
struct RefusedPicture {
  ImageSignature format = ImageSignature::none;
  std::string subject;
  uint32_t width = 0, height = 0;

  /// A picture of `format` (none: "a file") worded as kImageFormats names it, its size where known:
  /// "a PNG of 300 x 200 pixels".
  [[nodiscard]] static RefusedPicture of(ImageSignature format, uint32_t width = 0, uint32_t height = 0);
};

/// A picture refused (see above). `kind` and `format` are for the caller; `subject` and `reason`
/// are the words of its line; the sizes are kept beside them for a caller that reckons with them.
/// Made by the makers below, one a kind of refusal, each the one place its sentence is worded.
struct PictureRefusal {
  RefusalKind kind = RefusalKind::damage;
  /// The format its signature announces; ImageSignature::none for a file of none, or not read.
  ImageSignature format = ImageSignature::none;
  /// The picture as its headers give it ("a PNG of 1,024 x 768 pixels", "a lossless WebP", "a file
  /// of 34.0 MB"); empty when the reason names it itself ("a HEIF file cut short: ...").
  std::string subject;
  /// What is wrong, in its decoder's words, following the subject ("whose rows end past the file
  /// (cut short)", ", over the bound of 1,310,720 pixels").
  std::string reason;
  /// The picture's size where its headers give it (0 x 0: not known).
  uint32_t width = 0, height = 0;
  /// For a bound: what the picture needs or has (bytes or pixels) and the bound it passes (0: not
  /// known, or not a bound of a number).
  uint64_t needed = 0, bound = 0;
  /// For a bound: whether it is of the memory the decode may hold, the one bound more memory moves;
  /// one of pixels, work, a count of items or a file's size holds however much memory is given.
  bool memory = false;

  /// Over a bound (kind bound): `reason` names the bound and by how much (", over the bound of 1,000
  /// pixels", "needs 9.2 MB to decode, over its bound of 9.0 MB"); `needed` and `bound` the numbers
  /// it compares (0: not known); `memory` whether the bound is of the memory the decode may hold.
  [[nodiscard]] static PictureRefusal overBound(RefusedPicture picture, std::string reason, uint64_t needed,
                                                uint64_t bound, bool memory = false);
  /// Cut short (kind damage): its file or bytes end, after `read` bytes, before its picture does:
  /// "cut short after 1.3 MB, before its picture ends".
  [[nodiscard]] static PictureRefusal cutShort(RefusedPicture picture, uint64_t read);
  /// Damaged (kind damage), in its decoder's words ("that is damaged: libpng says ..."); no words:
  /// "that does not decode (damaged)".
  [[nodiscard]] static PictureRefusal damaged(RefusedPicture picture, std::string words);
  /// A form of its format this system does not read (kind unread), in its decoder's words ("holding
  /// a JPEG, which this reader does not read"; a HEIF item's layout).
  [[nodiscard]] static PictureRefusal unread(RefusedPicture picture, std::string words);
  /// Bytes of no format this system reads (kind unread): "a file that is no PNG, JPEG, ... image".
  [[nodiscard]] static PictureRefusal noImage();
  /// Memory (or threads) that could not be had when asked for (kind shortage), in the words of what
  /// met the lack ("whose PNG could not be written: out of memory").
  [[nodiscard]] static PictureRefusal shortage(RefusedPicture picture, std::string words);
  /// A file that could not be read (kind io): "whose file cannot be read", or `words` when given
  /// ("that cannot be read (No such file or directory)").
  [[nodiscard]] static PictureRefusal unreadable(RefusedPicture picture, std::string words = {});
  /// A picture read whose PNG could not be written: kind io ("whose PNG could not be written"), or a
  /// shortage when `shortOfMemory` (": out of memory").
  [[nodiscard]] static PictureRefusal pngUnwritten(RefusedPicture picture, bool shortOfMemory = false);
  /// A picture of `format` whose headers give no size, and whose decode gave no word why (kind
  /// damage): "a JPEG whose headers give no size".
  [[nodiscard]] static PictureRefusal withoutSize(ImageSignature format);
  /// The refusal of `kind` its decoder handed over in `words` (PictureRows' refusalKind), through
  /// the maker of that kind: the numbers kept for a bound only.
  [[nodiscard]] static PictureRefusal ofKind(RefusalKind kind, RefusedPicture picture, std::string words,
                                             uint64_t needed = 0, uint64_t bound = 0, bool memory = false);

  /// Whether it holds a refusal (a reason, or a subject).
  [[nodiscard]] bool refused() const { return !reason.empty() || !subject.empty(); }
  /// The line less its file: the subject and the reason.
  [[nodiscard]] std::string words() const;
};

/// The one line of `refusal` of the picture `file` (a path or a URL): "FILE: " and its words.
[[nodiscard]] std::string refusalLine(const std::string& file, const PictureRefusal& refusal);

/// A size in a refusal's words: in MB from 1 MB on ("12.6 MB"), in bytes below ("61,584 bytes").
[[nodiscard]] std::string byteWords(uint64_t bytes);

/// `count` grouped by thousands: "1,048,576".
[[nodiscard]] std::string groupedCount(uint64_t count);

/// The picture's words for a refusal: `kind` ("a PNG", "a lossless WebP") and its size where
/// known: "a PNG of 1,170 x 2,532 pixels".
[[nodiscard]] std::string pictureWords(const std::string& kind, uint64_t width, uint64_t height);

/// The words of `format`'s picture in a refusal: "a PNG"; "a file" for none.
[[nodiscard]] std::string formatWords(ImageSignature format);

/// The refusal of a file of `bytes` for its size (a share, a file its decoder reads whole), of
/// `format` when known (none: "a file"): kind bound, not of memory, "a file of 34.0 MB, over the
/// share cap of 32.0 MB" (sizeRefusal's wording, byte_counts.h).
[[nodiscard]] PictureRefusal sizeRefused(ImageSignature format, uint64_t bytes, uint64_t bound, SizeBound which);

/// The refusal of a path that is no regular file (a FIFO, a device, a folder, a socket), kind io:
/// "a FIFO, not a regular file, not read"; nothing for a regular file or one that cannot be looked at.
[[nodiscard]] bool notARegularFile(const std::string& path, PictureRefusal& out);

}  // namespace platform
