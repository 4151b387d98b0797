// See image.h. The driver of the formats' decoders (image_decoders.h): every entry point decodes
// through decodeThrough, which picks the decoder by the file's signature, reads a file whole for a
// decoder of bytes, turns the picture upright and scales it (or its centred part) to the size asked.
#include "platform/images/image.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/formats/image_signature.h"
#include "platform/images/byte_counts.h"
#include "platform/images/color_profile.h"
#include "platform/images/heif_coding.h"
#include "platform/images/image_decoders.h"
#include "platform/images/image_metadata.h"
#include "platform/images/image_source.h"
#include "platform/images/orientation.h"
#include "platform/images/png_coding.h"

namespace platform {

namespace {

/// `bounds` with its pixels at most DecodedImage::kMaxPixels.
DecodeBounds capped(DecodeBounds bounds) {
  bounds.maxPixels = std::min(bounds.maxPixels, DecodedImage::kMaxPixels);
  return bounds;
}

// Writes a PNG file as `encode` hands its bytes over, through the file layer's atomic write: the
// file is private to the user (0600, as every file of the container), gets its name only once
// complete (a link planted under the name is replaced, never written through), and an encoding
// or a write that fails leaves whatever `path` held. Not synced, as a file written in place was
// not: a reader never sees half a file all the same.
bool writePNGFile(const std::string& path, const fs::ByteProducer& encode) {
  return fs::writeFile(path, encode, nullptr, fs::kDefaultFileMode, fs::WriteSync::deferred);
}

/// The bytes of the file `file` (at its start) of a format whose decoder reads bytes in memory,
/// read whole when no larger than its decoder's maxFileBytes (its first `atMost` bytes of it, when
/// given; its whole size in `fileSize`); nullopt otherwise (its refusal made into `refusal`: a bound
/// when it is larger, an I/O failure when it cannot be read).
std::optional<std::vector<uint8_t>> readWholeFile(std::FILE* file, const ImageDecoder& decoder,
                                                  const DecodeBounds& bounds, PictureRefusal* refusal,
                                                  uint64_t atMost = UINT64_MAX, uint64_t* fileSize = nullptr) {
  const uint64_t maxFileBytes = decoder.maxFileBytes != nullptr ? decoder.maxFileBytes(bounds) : bounds.maxBytes;
  const long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  if (size > 0 && static_cast<uint64_t>(size) > maxFileBytes) {
    if (refusal != nullptr) {
      *refusal = sizeRefused(decoder.format, static_cast<uint64_t>(size), maxFileBytes, SizeBound::wholeFile);
    }
    return std::nullopt;
  }
  if (fileSize != nullptr) *fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(size), atMost)) : 0);
  if (size <= 0 || std::fseek(file, 0, SEEK_SET) != 0 || std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    if (refusal != nullptr) *refusal = PictureRefusal::unreadable(RefusedPicture::of(decoder.format));
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

/// The refusal of a source of no format this system reads (by its signature), kind unread.
void noFormatRefused(PictureRefusal* refusal) {
  if (refusal != nullptr) *refusal = PictureRefusal::noImage();
}

namespace {

/// `bounds` less the `held` bytes of the input, held while it decodes.
DecodeBounds besides(DecodeBounds bounds, uint64_t held) {
  bounds.maxBytes = bounds.maxBytes > held ? bounds.maxBytes - held : 0;
  return bounds;
}

/// `bounds` for a picture turned upright for `orientation`: less what turning it holds at most
/// (turnUprightBytes of the pixel bound), so the one account counts it.
DecodeBounds turning(DecodeBounds bounds, uint32_t orientation) {
  return orientationSwapsSides(orientation) ? besides(bounds, (uint64_t{bounds.maxPixels} + 7) / 8) : bounds;
}

/// What `bounds` can spare beside `image` and its profile, the decode otherwise done.
uint64_t heldBeside(const DecodeBounds& bounds, const DecodedImage& image) {
  const uint64_t held = image.rgba().size() + (image.colorProfile() ? image.colorProfile()->size() : 0);
  return bounds.maxBytes > held ? bounds.maxBytes - held : 0;
}

/// The format `source` announces in its first bytes (a file left at its start).
ImageSignature signatureOf(const EncodedSource& source) {
  if (source.file == nullptr) return imageSignatureOf(source.bytes, source.size);
  uint8_t head[kImageSignatureBytes] = {0};
  const size_t size = std::fread(head, 1, sizeof head, source.file);
  return std::fseek(source.file, 0, SEEK_SET) == 0 ? imageSignatureOf(head, size) : ImageSignature::none;
}

/// The one decode every entry point goes through: the decoder of the format `source` announces
/// (a file its decoder does not read as it goes read whole first, its bytes held while it
/// decodes), the picture `request` asks for under `requested` (its pixels at most
/// DecodedImage::kMaxPixels; a size of nothing gives nothing), and the picture turned upright for
/// the orientation its file names unless `orientation` says asStored. The libraries its decoder
/// maps at first use (`libraries`, as the caller weighed them when it began; nullopt: now) are in its
/// account, and stay mapped beside the picture as it is turned.
Ref<DecodedImage> decodeThrough(const EncodedSource& source, const DecodeBounds& requested, const DecodeRequest& request,
                                Orientation orientation, PictureRefusal* refusal,
                                std::optional<uint64_t> libraries = std::nullopt) {
  if (request.size != DecodeRequest::Size::whole && request.size != DecodeRequest::Size::withinBound &&
      (request.width == 0 || request.height == 0)) {
    return nullptr;
  }
  const ImageSignature format = signatureOf(source);
  const ImageDecoder* decoder = imageDecoder(format);
  if (decoder == nullptr) {
    noFormatRefused(refusal);
    return nullptr;
  }
  const uint64_t mapping = libraries.value_or(unmappedLibraryBytes(*decoder));
  DecodeBounds bounds = capped(requested);
  EncodedSource from = source;
  std::optional<std::vector<uint8_t>> whole;
  if (source.file != nullptr && !decoder->readsFiles) {
    whole = readWholeFile(source.file, *decoder, bounds, refusal);
    if (!whole) return nullptr;
    from = EncodedSource{whole->data(), whole->size(), nullptr};
    bounds = besides(bounds, whole->size());
  }
  uint32_t named = 1;
  if (orientation == Orientation::upright) {
    named = namedOrientation(from);
    if (named == 0) {
      if (refusal != nullptr) *refusal = PictureRefusal::unreadable(RefusedPicture::of(format));
      return nullptr;
    }
  }
  Ref<DecodedImage> decoded = decodePicture(*decoder, from, turning(bounds, named), request, refusal, mapping);
  whole.reset();  // the file's bytes, let go before the picture is turned
  // Turned once the decoder's memory is let go: beside the picture and its profile, and the
  // libraries its decoder mapped.
  const uint64_t beside = decoded ? heldBeside(capped(requested), *decoded) : 0;
  const uint64_t spare = beside > mapping ? beside - mapping : 0;
  return DecodedImage::upright(std::move(decoded), named, spare);
}

}  // namespace

/// The file at `path` opened to be decoded: regular files only, opened without waiting (a FIFO in
/// the picture's place); null, its refusal made (kind io), when it is not one or cannot be opened.
std::FILE* openPicture(const std::string& path, PictureRefusal* refusal) {
  int error = 0;
  const int fd = fs::openReadOnly(path, &error);
  std::FILE* file = fd >= 0 ? fs::readStreamOf(fd) : nullptr;
  if (file == nullptr && refusal != nullptr && !notARegularFile(path, *refusal)) {
    *refusal = PictureRefusal::unreadable(
        RefusedPicture::of(ImageSignature::none),
        std::string("that cannot be read (") + (error != 0 ? std::strerror(error) : "no stream") + ")");
  }
  return file;
}

namespace {

/// What decodeThrough of `source` (`request` under `requested`, turned upright unless `orientation`
/// says asStored) holds at its peak on `road`: the file's bytes when it is read whole, the picture's
/// decode (reckonPicture), and a picture whose sides swap as it is turned what the turn keeps
/// room for. A thumbnail's road decodes its picture as stored and turns the thumbnail itself. A
/// file read whole to decode is reckoned from its head where that gives its headers (kFileHeadBytes:
/// what the reckoning holds is not the decode's), else from all of it. `head`: the head is enough.
/// The libraries its decoder maps at first use (`libraries`; nullopt: weighed now) are in every
/// step's figure, the decode's and those after it, mapped by then.
std::optional<uint64_t> reckonThrough(const EncodedSource& source, const DecodeBounds& requested,
                                      const DecodeRequest& request, Orientation orientation, DecodeRoad road,
                                      PictureRefusal* refusal, DecodeSize& made, bool head = true,
                                      std::optional<uint64_t> libraries = std::nullopt) {
  const ImageSignature format = signatureOf(source);
  const ImageDecoder* decoder = imageDecoder(format);
  if (decoder == nullptr) {
    noFormatRefused(refusal);
    return std::nullopt;
  }
  const uint64_t mapping = libraries.value_or(unmappedLibraryBytes(*decoder));
  DecodeBounds bounds = capped(requested);
  EncodedSource from = source;
  std::optional<std::vector<uint8_t>> whole;
  uint64_t fileBytes = 0;
  if (source.file != nullptr && !decoder->readsFiles) {
    whole = readWholeFile(source.file, *decoder, bounds, refusal, head ? kFileHeadBytes : UINT64_MAX, &fileBytes);
    (void)std::fseek(source.file, 0, SEEK_SET);
    if (!whole) return std::nullopt;
    from = EncodedSource{whole->data(), whole->size(), nullptr};
    bounds = besides(bounds, fileBytes);
  }
  const uint32_t named = namedOrientation(from);
  if (named == 0) return std::nullopt;
  const uint32_t turnedBy = orientation == Orientation::upright ? named : 1;
  // Rows to a PNG go through a bitmap when they are turned upright, or read from bytes in memory.
  const bool sink = road == DecodeRoad::pngRows && decoder->readsFiles && turnedBy == 1;
  const DecodeRoad taken = road == DecodeRoad::pngRows && !sink ? DecodeRoad::bitmap : road;
  const DecodeBounds decoding = turning(bounds, turnedBy);
  const std::optional<uint64_t> peak = reckonPicture(*decoder, from, decoding, request, taken, refusal, &made, mapping);
  if (source.file != nullptr) (void)std::fseek(source.file, 0, SEEK_SET);
  if (!peak && whole && whole->size() < fileBytes) {
    whole.reset();
    return reckonThrough(source, requested, request, orientation, road, refusal, made, false, mapping);
  }
  if (!peak) return std::nullopt;
  // The room a turn that swaps the sides keeps (turning), and the colour profile's (kProfileRoomBytes);
  // then the picture, its decode done and its file's bytes let go, copied turned into a second
  // bitmap where the bound spares one (DecodedImage::upright).
  uint64_t total = fileBytes + *peak + (bounds.maxBytes - decoding.maxBytes) + kProfileRoomBytes;
  if (orientationSwapsSides(turnedBy)) {
    total = std::max(total, uint64_t{made.width} * made.height * 4 * 2 + kProfileRoomBytes + mapping);
  }
  if (road == DecodeRoad::pngRows && !sink) {
    // Its PNG written from the bitmap, the decode done and the file's bytes let go.
    total = std::max(total, pngFromBitmapBytes(capped(requested), made.width, made.height, false) + kProfileRoomBytes + mapping);
  }
  if (taken == DecodeRoad::thumbnail && request.size == DecodeRequest::Size::covering) {
    // The thumbnail, its decode done, turned upright for the orientation its file names: copied
    // turned into a second bitmap where the bound spares one (DecodedImage::upright).
    const uint64_t thumbnail = uint64_t{request.width} * request.height * 4;
    total = std::max(total, thumbnail + (orientationSwapsSides(named) ? thumbnail : 0) + kProfileRoomBytes + mapping);
  }
  return total;
}

}  // namespace

std::optional<uint64_t> reckonDecodeBytes(const EncodedSource& source, const DecodeBounds& bounds,
                                          const DecodeRequest& request, DecodeRoad road, PictureRefusal* refusal,
                                          uint32_t* madeWidth, uint32_t* madeHeight) {
  DecodeSize made;
  const std::optional<uint64_t> bytes = reckonThrough(
      source, bounds, request, road == DecodeRoad::thumbnail ? Orientation::asStored : Orientation::upright, road,
      refusal, made);
  if (madeWidth != nullptr) *madeWidth = made.width;
  if (madeHeight != nullptr) *madeHeight = made.height;
  return bytes;
}

Ref<DecodedImage> DecodedImage::upright(Ref<DecodedImage> image, uint32_t orientation, uint64_t spare) {
  if (!image || orientation < 2 || orientation > 8) return image;
  std::vector<uint8_t> rgba = image.use_count() == 1 ? std::move(image->rgba_) : image->rgba_;
  uint32_t width = image->width_;
  uint32_t height = image->height_;
  turnUpright(rgba, width, height, orientation, spare);
  return std::make_shared<DecodedImage>(width, height, std::move(rgba), image->profile_);
}

Ref<DecodedImage> DecodedImage::imageWithData(const Data& data) {
  return imageWithBytes(data.bytes().data(), data.bytes().size(), kMaxPixels);
}

Ref<DecodedImage> DecodedImage::imageWithBytes(const uint8_t* bytes, size_t size, const DecodeBounds& bounds,
                                               PictureRefusal* refusal) {
  return decodeThrough(EncodedSource{bytes, size, nullptr}, bounds, {}, Orientation::upright, refusal);
}

Ref<DecodedImage> DecodedImage::imageWithContentsOfFile(const std::string& path, size_t maxDecodedBytes,
                                                        PictureRefusal* refusal) {
  return imageWithContentsOfFile(path, DecodeBounds::ofBitmap(maxDecodedBytes / 4), refusal);
}

Ref<DecodedImage> DecodedImage::imageWithContentsOfFile(const std::string& path, const DecodeBounds& bounds,
                                                        PictureRefusal* refusal) {
  std::FILE* file = openPicture(path, refusal);
  if (file == nullptr) return nullptr;
  Ref<DecodedImage> image = decodeThrough(EncodedSource{nullptr, 0, file}, bounds, {}, Orientation::upright, refusal);
  std::fclose(file);
  return image;
}

bool DecodedImage::writePNGFromFile(const std::string& source, const std::string& destination,
                                    size_t maxDecodedBytes, PictureRefusal* refusal) {
  return writePNGFromFile(source, destination, DecodeBounds::ofBitmap(maxDecodedBytes / 4), refusal);
}

bool DecodedImage::writePNGFromFile(const std::string& source, const std::string& destination,
                                    const DecodeBounds& bounds, PictureRefusal* refusal, PNGEffort effort) {
  std::FILE* file = openPicture(source, refusal);
  if (file == nullptr) return false;
  const EncodedSource from{nullptr, 0, file};
  const ImageSignature format = signatureOf(from);
  const ImageDecoder* decoder = imageDecoder(format);
  if (decoder == nullptr) noFormatRefused(refusal);
  // The libraries its decoder maps, weighed once for both roads: rows that come turned leave the
  // first with them mapped.
  const uint64_t mapping = decoder != nullptr ? unmappedLibraryBytes(*decoder) : 0;
  bool written = false;
  PNGRoad road = PNGRoad::bitmap;
  // Row by row as it is decoded, no bitmap held (writePictureAsPNG), unless its file names an
  // orientation: it is turned whole, then written. A WebP, whose file is read whole first and whose
  // decoder holds its picture whole at the size it is written at, is written from its bitmap.
  if (decoder != nullptr && decoder->readsFiles && namedOrientation(from) == 1) {
    written = writePNGFile(destination, [&](const fs::ByteSink& sink) {
      road = writePictureAsPNG(*decoder, from, capped(bounds), sink, refusal, effort, mapping);
      return road == PNGRoad::written;
    });
  }
  if (decoder != nullptr && road == PNGRoad::bitmap && std::fseek(file, 0, SEEK_SET) == 0) {
    // Held as a bitmap at the size it would be written at row by row (turned upright), its file's
    // bytes let go before the PNG is written.
    const Ref<DecodedImage> image =
        decodeThrough(from, bounds, {DecodeRequest::Size::withinBound}, Orientation::upright, refusal, mapping);
    // What the bound leaves beside the bitmap and its profile, and the libraries its decoder
    // mapped, is the encoder's.
    written = image &&
              image->writePNGToFile(destination, pngSpareBeside(besides(capped(bounds), mapping), image->rgba().size()), effort);
    if (image && !written && refusal != nullptr) {
      *refusal = PictureRefusal::pngUnwritten(RefusedPicture::of(format, image->width(), image->height()));
    }
  }
  std::fclose(file);
  if (!written && refusal != nullptr && !refusal->refused()) {
    // Read, but its PNG not written whole (the destination's folder, a full disk).
    *refusal = PictureRefusal::pngUnwritten(RefusedPicture::of(format));
  }
  return written;
}

Ref<DecodedImage> decodeImageScaledTo(const EncodedSource& source, uint32_t width, uint32_t height,
                                      const DecodeBounds& bounds, PictureRefusal* refusal, Orientation orientation) {
  return decodeThrough(source, bounds, {DecodeRequest::Size::covering, width, height}, orientation, refusal);
}

Ref<DecodedImage> decodeImageFilling(const EncodedSource& source, uint32_t width, uint32_t height,
                                     const DecodeBounds& bounds, PictureRefusal* refusal, Orientation orientation) {
  return decodeThrough(source, bounds, {DecodeRequest::Size::filling, width, height}, orientation, refusal);
}

std::optional<std::pair<uint32_t, uint32_t>> smallerPictureCovering(std::FILE* file, uint32_t width, uint32_t height) {
  const EncodedSource source{nullptr, 0, file};
  std::optional<std::pair<uint32_t, uint32_t>> size;
  uint32_t imageWidth = 0, imageHeight = 0, pictureWidth = 0, pictureHeight = 0;
  if (signatureOf(source) == ImageSignature::heif && readHEIFFileSize(file, imageWidth, imageHeight) &&
      readHEIFFileCoveringSize(file, width, height, pictureWidth, pictureHeight) &&
      uint64_t{pictureWidth} * pictureHeight < uint64_t{imageWidth} * imageHeight) {
    size.emplace(pictureWidth, pictureHeight);
  }
  return std::fseek(file, 0, SEEK_SET) == 0 ? size : std::nullopt;
}

bool DecodedImage::writePNGToFile(const std::string& path, uint64_t spareBytes, PNGEffort effort) const {
  return writePNGFile(path, [&](const fs::ByteSink& sink) { return encodePNGTo(*this, sink, effort, spareBytes); });
}

Ref<Data> DecodedImage::pngData() const { return encodePNG(*this); }

Ref<DecodedImage> DecodedImage::inSRGB(const Ref<DecodedImage>& image) {
  if (!image || !image->profile_) return image;
  std::vector<uint8_t> rgba = image->rgba_;
  // Unconvertible pixels are shown as they are, as sRGB.
  (void)convertToSRGB(rgba.data(), rgba.size() / 4, PixelOrder::RGBA, *image->profile_);
  return std::make_shared<DecodedImage>(image->width_, image->height_, std::move(rgba));
}

}  // namespace platform
