// See image_metadata.h. Every length is compared with what is left before the bytes it names
// are touched.
#include "platform/images/image_metadata.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/formats/image_signature.h"
#include "platform/objects/utf8.h"
#include "platform/images/bmp_coding.h"
#include "platform/images/byte_order.h"
#include "platform/images/gif_coding.h"
#include "platform/images/heif_coding.h"
#include "platform/images/image_decoders.h"
#include "platform/images/jpeg_segments.h"
#include "platform/images/source_reader.h"
#include "platform/images/tiff_coding.h"

namespace platform {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint32_t le24(const uint8_t* p) { return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }

constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagModel = 0x0110;
constexpr uint16_t kTypeASCII = 2;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;

/// "Exif\0\0" in front of a TIFF block (JPEG's APP1 always, WebP's EXIF chunk sometimes).
bool hasExifPrefix(const uint8_t* bytes, size_t size) {
  return size >= 6 && std::memcmp(bytes, "Exif\0\0", 6) == 0;
}

std::optional<ExifFields> readExifBlock(const uint8_t* bytes, size_t size) {
  if (hasExifPrefix(bytes, size)) return readExifTIFF(bytes + 6, size - 6);
  return readExifTIFF(bytes, size);
}

/// Reads `n` bytes at `pos` of a file into `out`; false when it has fewer there.
using ReadAt = std::function<bool(uint64_t pos, uint8_t* out, size_t n)>;

/// A JPEG's size and EXIF fields from its header's segments (walkJPEGHeader: the walk the decoder
/// takes too): the first frame header's size and the first EXIF block's fields. A header the
/// decoder refuses (stray bytes or segments over the walk's bounds, a bad segment) gives no size.
void readJPEG(const JPEGReadSome& readSome, ImageMetadata& out) {
  const ReadAt read = [&readSome](uint64_t pos, uint8_t* to, size_t n) { return readSome(pos, n, to) == n; };
  bool exifSeen = false;
  std::vector<uint8_t> body;
  const JPEGHeaderEnd end = walkJPEGHeader(readSome, [&](const JPEGSegment& segment) {
    if (isJPEGFrameMarker(segment.marker) && segment.size >= 5 && out.width == 0) {
      uint8_t frame[5];
      if (!read(segment.at, frame, 5)) return false;
      out.height = be16(frame + 1);
      out.width = be16(frame + 3);
      if (out.height == 0) out.width = 0;  // height defined by a later DNL: not supported
    } else if (segment.marker == 0xE1 && !exifSeen && segment.size >= 6) {
      uint8_t prefix[6];
      if (!read(segment.at, prefix, 6)) return false;
      if (hasExifPrefix(prefix, 6)) {
        exifSeen = true;  // only the first Exif block counts, as for every reader of the format
        body.resize(segment.size - 6);
        if (!read(segment.at + 6, body.data(), body.size())) return false;
        if (auto fields = readExifTIFF(body.data(), body.size())) out.exif = *fields;
      }
    }
    return true;
  });
  if (end == JPEGHeaderEnd::strayBytes || end == JPEGHeaderEnd::manySegments || end == JPEGHeaderEnd::damaged) {
    out.width = out.height = 0;
  }
}

/// Reads of a file by seeks (its position left anywhere), as the JPEG walk takes them.
JPEGReadSome fileReadSome(std::FILE* file) {
  return [file](uint64_t pos, size_t n, uint8_t* to) -> size_t {
    if (pos > LONG_MAX || std::fseek(file, static_cast<long>(pos), SEEK_SET) != 0) return 0;
    return std::fread(to, 1, n, file);
  };
}

/// Reads of bytes in memory, as the JPEG walk takes them.
JPEGReadSome bytesReadSome(const uint8_t* bytes, size_t size) {
  return [bytes, size](uint64_t pos, size_t n, uint8_t* to) -> size_t {
    if (bytes == nullptr || pos >= size) return 0;
    const size_t count = std::min<uint64_t>(n, size - pos);
    std::memcpy(to, bytes + pos, count);
    return count;
  };
}

}  // namespace

void readPNGHeader(const uint8_t* bytes, size_t size, ImageMetadata& out) {
  size_t pos = 8;
  bool exifSeen = false;
  while (pos + 12 <= size) {
    const size_t length = be32(bytes + pos);
    if (length > size - pos - 12) return;
    const uint8_t* type = bytes + pos + 4;
    const uint8_t* body = bytes + pos + 8;
    if (pos == 8) {
      // IHDR must come first; anything else is no PNG this reader trusts for a size.
      if (std::memcmp(type, "IHDR", 4) != 0 || length < 8) return;
      out.width = be32(body);
      out.height = be32(body + 4);
      if (out.width == 0 || out.height == 0 || out.width > 0x7FFFFFFF || out.height > 0x7FFFFFFF) {
        out.width = out.height = 0;
      }
    } else if (std::memcmp(type, "eXIf", 4) == 0 && !exifSeen) {
      exifSeen = true;
      if (auto fields = readExifBlock(body, length)) out.exif = *fields;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      return;
    }
    pos += 12 + length;
  }
}

void readWebPHeader(const uint8_t* bytes, size_t size, ImageMetadata& out) {
  // The RIFF size may claim more than there is; the walk stays within what there is.
  size_t end = size;
  const size_t riffEnd = size_t{littleEndian32(bytes + 4)} + 8;
  if (riffEnd < end) end = riffEnd;
  size_t pos = 12;
  bool exifSeen = false;
  while (pos + 8 <= end) {
    const uint8_t* tag = bytes + pos;
    const size_t length = littleEndian32(bytes + pos + 4);
    if (length > end - pos - 8) return;
    const uint8_t* body = bytes + pos + 8;
    if (std::memcmp(tag, "VP8X", 4) == 0 && length >= 10) {
      out.width = le24(body + 4) + 1;
      out.height = le24(body + 7) + 1;
    } else if (std::memcmp(tag, "VP8 ", 4) == 0 && length >= 10 && out.width == 0) {
      // A key frame: 3 bytes of frame tag, the start code 9D 01 2A, then 14-bit sizes.
      if (body[3] == 0x9D && body[4] == 0x01 && body[5] == 0x2A) {
        out.width = littleEndian16(body + 6) & 0x3FFF;
        out.height = littleEndian16(body + 8) & 0x3FFF;
      }
    } else if (std::memcmp(tag, "VP8L", 4) == 0 && length >= 5 && out.width == 0) {
      if (body[0] == 0x2F) {
        const uint32_t bits = littleEndian32(body + 1);
        out.width = (bits & 0x3FFF) + 1;
        out.height = ((bits >> 14) & 0x3FFF) + 1;
      }
    } else if (std::memcmp(tag, "EXIF", 4) == 0 && !exifSeen) {
      exifSeen = true;
      if (auto fields = readExifBlock(body, length)) out.exif = *fields;
    }
    pos += 8 + length + (length & 1);  // chunks are padded to an even size
  }
}


std::string metadataTextAsUTF8(std::string_view bytes, size_t maxBytes) {
  if (isValidUTF8(bytes)) return std::string(bytes.substr(0, utf8CutLength(bytes, maxBytes)));
  // Latin-1 text has no C1 control bytes, and one well-formed multi-byte character means the
  // bytes are UTF-8 with damage rather than Latin-1 (Latin-1 text rarely forms one by chance).
  bool latin1 = true;
  for (size_t i = 0; i < bytes.size() && latin1; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    latin1 = byte < 0x80 || (byte >= 0xA0 && utf8SequenceAt(bytes, i) == 0);
  }
  std::string out;
  out.reserve(std::min(bytes.size(), maxBytes));
  std::string character;
  for (size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    character.clear();
    size_t used = 1;
    if (byte < 0x80) {
      character.push_back(static_cast<char>(byte));
    } else if (latin1) {
      appendUtf8(character, byte);
    } else if (const size_t length = utf8SequenceAt(bytes, i); length > 0) {
      character.assign(bytes.substr(i, length));
      used = length;
    } else {
      appendUtf8(character, 0xFFFD);
    }
    if (out.size() + character.size() > maxBytes) break;
    out += character;
    i += used;
  }
  return out;
}

std::optional<ExifFields> readExifTIFF(const uint8_t* bytes, size_t size) {
  if (size < 8) return std::nullopt;
  bool little;
  if (std::memcmp(bytes, "II*\0", 4) == 0) {
    little = true;
  } else if (std::memcmp(bytes, "MM\0*", 4) == 0) {
    little = false;
  } else {
    return std::nullopt;
  }
  auto u16 = [little](const uint8_t* p) { return little ? littleEndian16(p) : be16(p); };
  auto u32 = [little](const uint8_t* p) { return little ? littleEndian32(p) : be32(p); };

  ExifFields fields;
  const size_t ifd = u32(bytes + 4);
  if (ifd > size - 2 || ifd < 8) return fields;
  size_t count = u16(bytes + ifd);
  if (count > kMaxIFDEntries) count = kMaxIFDEntries;
  const size_t available = (size - ifd - 2) / 12;
  if (count > available) count = available;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = bytes + ifd + 2 + 12 * i;
    const uint16_t tag = u16(entry);
    const uint16_t type = u16(entry + 2);
    const uint32_t n = u32(entry + 4);
    const uint8_t* value = entry + 8;
    if (tag == kTagOrientation && n == 1 && (type == kTypeShort || type == kTypeLong)) {
      const uint32_t v = type == kTypeShort ? u16(value) : u32(value);
      if (v >= 1 && v <= 8) fields.orientation = v;
    } else if (tag == kTagModel && type == kTypeASCII && n > 0) {
      const uint8_t* text = value;
      if (n > 4) {
        const size_t offset = u32(value);
        if (offset > size || n > size - offset) continue;
        text = bytes + offset;
      }
      size_t length = n;
      if (const void* nul = std::memchr(text, 0, length)) length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - text);
      fields.model = metadataTextAsUTF8(std::string_view(reinterpret_cast<const char*>(text), length), kMaxModelBytes);
    }
  }
  return fields;
}

namespace {

/// The most chunks walked for an orientation: a PNG's image data may come in many (libpng writes
/// 8 KB each), every one of them a seek past its body.
constexpr size_t kMaxOrientationChunks = 1u << 16;
/// The largest EXIF block read for an orientation (a camera's is some KB).
constexpr size_t kMaxExifBlockBytes = 1u << 20;

/// Reads of `source`: its bytes in memory, or its file by seeks (its position left anywhere).
ReadAt readerOf(const EncodedSource& source) {
  if (source.file != nullptr) {
    std::FILE* file = source.file;
    return [file](uint64_t pos, uint8_t* to, size_t n) {
      return pos <= LONG_MAX && std::fseek(file, static_cast<long>(pos), SEEK_SET) == 0 && std::fread(to, 1, n, file) == n;
    };
  }
  const uint8_t* bytes = source.bytes;
  const size_t size = source.size;
  return [bytes, size](uint64_t pos, uint8_t* to, size_t n) {
    if (bytes == nullptr || pos > size || n > size - pos) return false;
    if (n > 0) std::memcpy(to, bytes + pos, n);
    return true;
  };
}

/// The orientation of the EXIF block of `length` bytes at `pos` ("Exif\0\0" first or not).
std::optional<uint32_t> blockOrientation(const ReadAt& read, uint64_t pos, size_t length) {
  if (length == 0 || length > kMaxExifBlockBytes) return std::nullopt;
  std::vector<uint8_t> block(length);
  if (!read(pos, block.data(), block.size())) return std::nullopt;
  const std::optional<ExifFields> fields = readExifBlock(block.data(), block.size());
  return fields ? fields->orientation : std::nullopt;
}

}  // namespace

std::optional<uint32_t> readJPEGOrientation(const EncodedSource& source) {
  ImageMetadata out;
  readJPEG(source.file != nullptr ? fileReadSome(source.file) : bytesReadSome(source.bytes, source.size), out);
  return out.exif.orientation;
}

/// A PNG's first eXIf chunk, wherever it lies before IEND, its chunks walked by their lengths.
std::optional<uint32_t> readPNGOrientation(const EncodedSource& source) {
  const ReadAt read = readerOf(source);
  uint64_t pos = 8;
  uint8_t head[8];
  for (size_t chunk = 0; chunk < kMaxOrientationChunks && read(pos, head, sizeof head); ++chunk) {
    const uint32_t length = be32(head);
    if (length > 0x7FFFFFFF || std::memcmp(head + 4, "IEND", 4) == 0) break;
    if (std::memcmp(head + 4, "eXIf", 4) == 0) return blockOrientation(read, pos + 8, length);
    pos += uint64_t{12} + length;
  }
  return std::nullopt;
}

/// A WebP's first EXIF chunk, its RIFF chunks walked by their lengths.
std::optional<uint32_t> readWebPOrientation(const EncodedSource& source) {
  const ReadAt read = readerOf(source);
  uint64_t pos = 12;
  uint8_t head[8];
  for (size_t chunk = 0; chunk < kMaxOrientationChunks && read(pos, head, sizeof head); ++chunk) {
    const uint32_t length = littleEndian32(head + 4);
    if (std::memcmp(head, "EXIF", 4) == 0) return blockOrientation(read, pos + 8, length);
    pos += uint64_t{8} + length + (length & 1);
  }
  return std::nullopt;
}

/// A TIFF's orientation tag in its first directory, read where its header says: the header, then
/// the directory's entries, laid out as one TIFF block with the directory after the header.
std::optional<uint32_t> readTIFFOrientation(const EncodedSource& source) {
  const ReadAt read = readerOf(source);
  uint8_t header[8];
  if (!read(0, header, sizeof header)) return std::nullopt;
  const bool little = header[0] == 'I';
  const uint32_t ifd = little ? littleEndian32(header + 4) : be32(header + 4);
  uint8_t countBytes[2];
  if (ifd < 8 || !read(ifd, countBytes, 2)) return std::nullopt;
  const size_t count = std::min<size_t>(little ? littleEndian16(countBytes) : be16(countBytes), kMaxIFDEntries);
  std::vector<uint8_t> block(8 + 2 + count * 12);
  std::memcpy(block.data(), header, 4);
  block[little ? 4 : 7] = 8;  // the directory right after the header
  if (!read(ifd, block.data() + 8, block.size() - 8)) return std::nullopt;
  const std::optional<ExifFields> fields = readExifTIFF(block.data(), block.size());
  return fields ? fields->orientation : std::nullopt;
}

/// A HEIF's Exif item, its orientation only where the image's own 'irot' and 'imir' do not say
/// how it is turned (the decoder applies those).
std::optional<uint32_t> readHEIFOrientation(const EncodedSource& source) {
  HEIFExif exif;
  if (source.file == nullptr) {
    exif = readHEIFExif(source.bytes, source.size);
  } else {
    exif = readHEIFFileExif(source.file);  // its 'meta' box, then the item where 'iloc' says
  }
  if (exif.oriented || exif.block.empty()) return std::nullopt;
  const std::optional<ExifFields> fields = readExifTIFF(exif.block.data(), exif.block.size());
  return fields ? fields->orientation : std::nullopt;
}

std::optional<uint32_t> readNoOrientation(const EncodedSource&) { return std::nullopt; }

uint32_t namedOrientation(const EncodedSource& source) {
  ImageSignature format = ImageSignature::none;
  if (source.file == nullptr) {
    format = imageSignatureOf(source.bytes, source.size);
  } else if (std::fseek(source.file, 0, SEEK_SET) == 0) {
    uint8_t head[kImageSignatureBytes] = {0};
    format = imageSignatureOf(head, std::fread(head, 1, sizeof head, source.file));
  }
  const ImageDecoder* decoder = imageDecoder(format);
  const uint32_t orientation = decoder != nullptr ? decoder->readOrientation(source).value_or(1) : 1;
  if (source.file == nullptr) return orientation;
  std::clearerr(source.file);
  return std::fseek(source.file, 0, SEEK_SET) == 0 ? orientation : 0;
}

std::optional<ImageMetadata> readJPEGMetadata(std::FILE* file) {
  uint8_t start[2];
  if (file == nullptr || std::fseek(file, 0, SEEK_SET) != 0 || std::fread(start, 1, 2, file) != 2 ||
      start[0] != 0xFF || start[1] != 0xD8) {
    return std::nullopt;
  }
  ImageMetadata out;
  out.format = ImageSignature::jpeg;
  readJPEG(fileReadSome(file), out);
  if (out.width == 0 || out.height == 0) out.width = out.height = 0;
  return out;
}

std::optional<ImageMetadata> readImageMetadata(std::FILE* file, uint64_t maxWholeBytes, PictureRefusal* refusal) {
  if (file == nullptr || std::fseek(file, 0, SEEK_SET) != 0) return std::nullopt;
  std::vector<uint8_t> head(kFileHeadBytes);
  head.resize(std::fread(head.data(), 1, head.size(), file));
  if (std::ferror(file)) return std::nullopt;
  std::optional<ImageMetadata> metadata = readImageMetadata(head.data(), head.size());
  // A HEIF's size is read from its 'meta' box however short the file, so a damaged one says why.
  if (metadata && metadata->width == 0 && (head.size() == kFileHeadBytes || metadata->format == ImageSignature::heif)) {
    if (metadata->format == ImageSignature::jpeg) {
      metadata = readJPEGMetadata(file);
    } else if (metadata->format == ImageSignature::heif &&
               !readHEIFFileSize(file, metadata->width, metadata->height, refusal)) {
      metadata->width = metadata->height = 0;
    } else if (metadata->format == ImageSignature::tiff) {
      // Its directory read where it lies, never the file whole (readTIFFFileMetadata).
      metadata->exif = {};
      if (!readTIFFFileMetadata(file, metadata->width, metadata->height, metadata->exif)) {
        metadata->width = metadata->height = 0;
      } else if (metadata->exif.model) {
        metadata->exif.model = metadataTextAsUTF8(*metadata->exif.model, kMaxModelBytes);
      }
    } else if (const ImageDecoder* decoder = imageDecoder(metadata->format); decoder->readsFiles) {
      // Its headers read where they lie, as its decoder reads them: never the file whole.
      SourceReader reader(EncodedSource{nullptr, 0, file});
      RowsHeader header;
      std::string reason;
      const std::unique_ptr<PictureRows> rows = decoder->openRows(reader, DecodeBounds::ofBitmap(DecodedImage::kMaxPixels));
      if (rows != nullptr && rows->readHeader(header, reason)) {
        metadata->width = header.width;
        metadata->height = header.height;
      }
    } else if (metadata->format != ImageSignature::heif && std::fseek(file, 0, SEEK_END) == 0) {
      const long size = std::ftell(file);
      if (size > 0 && static_cast<uint64_t>(size) <= maxWholeBytes && std::fseek(file, 0, SEEK_SET) == 0) {
        std::vector<uint8_t> whole(static_cast<size_t>(size));
        whole.resize(std::fread(whole.data(), 1, whole.size(), file));
        if (const std::optional<ImageMetadata> read = readImageMetadata(whole.data(), whole.size())) metadata = read;
      }
    }
  }
  std::clearerr(file);
  if (metadata && metadata->format == ImageSignature::heif) {
    // A HEIF's Exif item read where its locations say, however far into the file (a grid's lies
    // after its tiles, past the head), as its decoder reads the file.
    metadata->exif.model.reset();
    const HEIFExif exif = readHEIFFileExif(file);
    if (std::optional<ExifFields> fields = readExifTIFF(exif.block.data(), exif.block.size())) {
      metadata->exif.model = std::move(fields->model);
    }
    std::clearerr(file);
  }
  // Its orientation read where its format keeps it, however far into the file.
  if (metadata) metadata->exif.orientation = imageDecoder(metadata->format)->readOrientation(EncodedSource{nullptr, 0, file});
  std::clearerr(file);
  if (metadata && std::fseek(file, 0, SEEK_SET) != 0) metadata->width = metadata->height = 0;
  return metadata;
}

void readJPEGHeader(const uint8_t* bytes, size_t size, ImageMetadata& out) {
  readJPEG(bytesReadSome(bytes, size), out);
}

void readHEIFHeader(const uint8_t* bytes, size_t size, ImageMetadata& out) {
  if (!readHEIFSize(bytes, size, out.width, out.height)) out.width = out.height = 0;
  // Its Exif item, as a JPEG's block: its orientation only where the image's own
  // transformations do not say how it is turned (the size above has them applied).
  if (HEIFExif exif = readHEIFExif(bytes, size); !exif.block.empty()) {
    if (std::optional<ExifFields> fields = readExifTIFF(exif.block.data(), exif.block.size())) {
      out.exif = std::move(*fields);
      if (exif.oriented) out.exif.orientation.reset();
    }
  }
}

void readGIFHeader(const uint8_t* bytes, size_t size, ImageMetadata& out) {
  if (!readGIFSize(bytes, size, out.width, out.height)) out.width = out.height = 0;
}

void readTIFFHeader(const uint8_t* bytes, size_t size, ImageMetadata& out) {
  if (!readTIFFSize(bytes, size, out.width, out.height)) out.width = out.height = 0;
  if (std::optional<ExifFields> fields = readExifTIFF(bytes, size)) out.exif = std::move(*fields);
}

void readBMPHeader(const uint8_t* bytes, size_t size, ImageMetadata& out) {
  if (!readBMPSize(bytes, size, out.width, out.height)) out.width = out.height = 0;
}

std::optional<ImageMetadata> readImageMetadata(const uint8_t* bytes, size_t size) {
  const ImageDecoder* decoder = imageDecoder(imageSignatureOf(bytes, size));
  if (decoder == nullptr) return std::nullopt;
  ImageMetadata out;
  out.format = decoder->format;
  decoder->readHeader(bytes, size, out);
  out.exif.orientation = decoder->readOrientation(EncodedSource{bytes, size, nullptr});
  if (out.width == 0 || out.height == 0) out.width = out.height = 0;
  return out;
}

}  // namespace platform
