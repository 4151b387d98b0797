// See image.h. The driver of the formats' decoders (image_decoders.h): every entry point decodes
// through decodeThrough, which picks the decoder by the file's signature, reads a file whole for a
// decoder of bytes, turns the picture upright and scales it to the size asked.
#include "platform/images/image.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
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
/// read whole when no larger than its decoder's maxFileBytes; nullopt otherwise (worded into
/// `refusal` when it is larger) or when it cannot be read.
std::optional<std::vector<uint8_t>> readWholeFile(std::FILE* file, const ImageDecoder& decoder,
                                                  const DecodeBounds& bounds, std::string* refusal) {
  const uint64_t maxFileBytes = decoder.maxFileBytes != nullptr ? decoder.maxFileBytes(bounds) : bounds.maxBytes;
  if (std::fseek(file, 0, SEEK_END) != 0) return std::nullopt;
  const long size = std::ftell(file);
  if (size > 0 && static_cast<uint64_t>(size) > maxFileBytes) {
    if (refusal != nullptr) {
      *refusal = std::string("a ") + imageFormatRow(decoder.format)->name + " file: " +
                 sizeRefusal(static_cast<uint64_t>(size), maxFileBytes, SizeBound::decodeBound);
    }
    return std::nullopt;
  }
  if (size <= 0 || std::fseek(file, 0, SEEK_SET) != 0) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) return std::nullopt;
  return bytes;
}

/// The one shape of every refusal the driver gives, from the reason `reason` a format's decoder (or
/// the driver itself) hands it: one line that names the format first, then the image's size where
/// its headers give one, and the bound it passes, bytes in MB with one decimal (megabytes). A
/// reason that opens naming its format ("a PNG of 64 x 48 pixels, over the bound of 10 pixels",
/// "an animated GIF of ...") stands as it is; another is said of the format ("a TIFF: ...").
std::string refusalLine(const ImageFormatRow& row, const std::string& reason) {
  // Its subject: "a"/"an", then the format's name among its next two words.
  std::istringstream words(reason);
  std::string article, first, second;
  words >> article >> first >> second;
  const auto names = [&](std::string word) {
    if (!word.empty() && word.back() == ',') word.pop_back();
    return word == row.name;
  };
  if ((article == "a" || article == "an") && (names(first) || names(second))) return reason;
  return std::string("a ") + row.name + ": " + reason;
}

/// `refusal`, when given, worded from `reason` (refusalLine) when the decode handed one; left as it
/// is otherwise (a file that is no image, or damaged without a word).
void wordRefusal(const ImageFormatRow& row, const std::string& reason, std::string* refusal) {
  if (refusal != nullptr && !reason.empty()) *refusal = refusalLine(row, reason);
}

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
/// DecodedImage::kMaxPixels), a picture covering a size scaled to it, and the picture turned
/// upright for the orientation its file names unless `orientation` says asStored.
Ref<DecodedImage> decodeThrough(const EncodedSource& source, const DecodeBounds& requested, const DecodeRequest& request,
                                Orientation orientation, std::string* refusal) {
  const ImageSignature format = signatureOf(source);
  const ImageDecoder* decoder = imageDecoder(format);
  if (decoder == nullptr) return nullptr;
  const ImageFormatRow* row = imageFormatRow(format);
  std::string reason;  // the decoder's, worded into `refusal` by the driver (wordRefusal)
  DecodeBounds bounds = capped(requested);
  EncodedSource from = source;
  std::optional<std::vector<uint8_t>> whole;
  if (source.file != nullptr && !decoder->readsFiles) {
    whole = readWholeFile(source.file, *decoder, bounds, &reason);
    if (!whole) {
      wordRefusal(*row, reason, refusal);
      return nullptr;
    }
    from = EncodedSource{whole->data(), whole->size(), nullptr};
    bounds = besides(bounds, whole->size());
  }
  uint32_t named = 1;
  if (orientation == Orientation::upright) {
    named = namedOrientation(from);
    if (named == 0) return nullptr;
  }
  Ref<DecodedImage> decoded = decodePicture(*decoder, from, turning(bounds, named), request, &reason);
  wordRefusal(*row, reason, refusal);
  whole.reset();  // the file's bytes, let go before the picture is scaled or turned
  if (decoded && request.size == DecodeRequest::Size::covering &&
      (decoded->width() > request.width || decoded->height() > request.height)) {
    decoded = resampleImage(*decoded, std::min(request.width, decoded->width()),
                            std::min(request.height, decoded->height()));
  }
  // Turned once the decoder's memory is let go: beside the picture and its profile only.
  const uint64_t spare = decoded ? heldBeside(capped(requested), *decoded) : 0;
  return DecodedImage::upright(std::move(decoded), named, spare);
}

}  // namespace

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
                                               std::string* refusal) {
  return decodeThrough(EncodedSource{bytes, size, nullptr}, bounds, {}, Orientation::upright, refusal);
}

Ref<DecodedImage> DecodedImage::imageWithContentsOfFile(const std::string& path, size_t maxDecodedBytes,
                                                        std::string* refusal) {
  return imageWithContentsOfFile(path, DecodeBounds::ofBitmap(maxDecodedBytes / 4), refusal);
}

Ref<DecodedImage> DecodedImage::imageWithContentsOfFile(const std::string& path, const DecodeBounds& bounds,
                                                        std::string* refusal) {
  // Regular files only, opened without waiting (a FIFO in the image's place).
  const int fd = fs::openReadOnly(path);
  if (fd < 0) return nullptr;
  std::FILE* file = fs::readStreamOf(fd);
  if (file == nullptr) return nullptr;
  Ref<DecodedImage> image = decodeThrough(EncodedSource{nullptr, 0, file}, bounds, {}, Orientation::upright, refusal);
  std::fclose(file);
  return image;
}

bool DecodedImage::writePNGFromFile(const std::string& source, const std::string& destination,
                                    size_t maxDecodedBytes, std::string* refusal) {
  return writePNGFromFile(source, destination, DecodeBounds::ofBitmap(maxDecodedBytes / 4), refusal);
}

bool DecodedImage::writePNGFromFile(const std::string& source, const std::string& destination,
                                    const DecodeBounds& bounds, std::string* refusal) {
  const int fd = fs::openReadOnly(source);
  if (fd < 0) return false;
  std::FILE* file = fs::readStreamOf(fd);
  if (file == nullptr) return false;
  const EncodedSource from{nullptr, 0, file};
  const ImageSignature format = signatureOf(from);
  const ImageDecoder* decoder = imageDecoder(format);
  bool written = false;
  PNGRoad road = PNGRoad::bitmap;
  // Row by row as it is decoded, no bitmap held (writePictureAsPNG), unless its file names an
  // orientation: it is turned whole, then written. A WebP, whose file is read whole first and whose
  // decoder holds its picture whole at the size it is written at, is written from its bitmap.
  if (decoder != nullptr && decoder->readsFiles && namedOrientation(from) == 1) {
    written = writePNGFile(destination, [&](const fs::ByteSink& sink) {
      std::string reason;
      road = writePictureAsPNG(*decoder, from, capped(bounds), sink, &reason);
      wordRefusal(*imageFormatRow(format), reason, refusal);
      return road == PNGRoad::written;
    });
  }
  if (decoder != nullptr && road == PNGRoad::bitmap && std::fseek(file, 0, SEEK_SET) == 0) {
    // Held as a bitmap at the size it would be written at row by row (turned upright), its file's
    // bytes let go before the PNG is written.
    const Ref<DecodedImage> image =
        decodeThrough(from, bounds, {DecodeRequest::Size::withinBound}, Orientation::upright, refusal);
    written = image && image->writePNGToFile(destination);
  }
  std::fclose(file);
  return written;
}

Ref<DecodedImage> decodeImageScaledTo(const EncodedSource& source, uint32_t width, uint32_t height,
                                      const DecodeBounds& bounds, std::string* refusal, Orientation orientation) {
  return decodeThrough(source, bounds, {DecodeRequest::Size::covering, width, height}, orientation, refusal);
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

bool DecodedImage::writePNGToFile(const std::string& path) const {
  return writePNGFile(path, [this](const fs::ByteSink& sink) { return encodePNGTo(*this, sink); });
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
