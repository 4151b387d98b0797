// The media step: images and movies of a share become composition entries (see
// sharewell_attachments.h for the order and the rules).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/bundle_helpers.h"
#include "platform/files/file_system.h"
#include "platform/formats/image_signature.h"
#include "platform/images/byte_counts.h"
#include "platform/images/heif_coding.h"
#include "platform/images/image_metadata.h"
#include "platform/images/image_source.h"
#include "platform/images/jpeg_coding.h"
#include "platform/media/media_time.h"
#include "platform/objects/uuid.h"
#include "platform/process/process_info.h"
#include "platform/process/process_settings.h"
#include "share/sharewell_attachments.h"

using platform::Id;
using platform::Ref;
namespace dispatch = platform::dispatch;

namespace {

/// The copy's extension: the shared file's when it is 1 to 8 ASCII letters or digits (".mov",
/// ".mp4"), else none, so that nothing of the shared name reaches the copy's path.
/// Why a movie has no duration, as the line that leaves it out says it: the file is missing, is not
/// a regular file, cannot be opened, or holds no movie header that gives one.
std::string unreadableMovieReason(const platform::URL& url) {
  std::optional<std::string> path = platform::filePathOfURL(url);
  if (!path) return " is no file";
  std::optional<platform::fs::FileStamp> stamp = platform::fs::fileStamp(*path);
  if (stamp && !stamp->present) return ": no such file";
  if (stamp && !stamp->regularFile) return ": not a regular file";
  if (!stamp || ::access(path->c_str(), R_OK) != 0) return std::string(": cannot be read: ") + std::strerror(errno);
  return " has no movie header giving its duration";
}

std::string movieCopyExtension(const platform::URL& url) {
  const std::string extension = platform::fs::pathExtension(url.path());
  if (extension.empty() || extension.size() > 8) return "";
  for (char c : extension) {
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) return "";
  }
  return extension;
}

/// The camera model of image properties: the TIFF dictionary's model when both are what they
/// should be.
std::optional<std::string> cameraModel(const Ref<platform::Dictionary>& properties) {
  if (!properties) return std::nullopt;
  auto tiff = platform::cast<platform::Dictionary>(properties->objectForKey(platform::kCGImagePropertyTIFFDictionary));
  if (!tiff) return std::nullopt;
  auto model = platform::cast<platform::String>(tiff->objectForKey(platform::kCGImagePropertyTIFFModel));
  if (!model) return std::nullopt;
  return model->utf8();
}

/// A number property as a single-precision value widened back, or `fallback`.
double floatProperty(const Ref<platform::Dictionary>& properties, const char* key, double fallback) {
  if (!properties) return fallback;
  auto number = platform::cast<platform::Number>(properties->objectForKey(key));
  return number ? static_cast<double>(static_cast<float>(number->doubleValue())) : fallback;
}

}  // namespace

double LMRSharewellMaximumPixelSize(const Ref<platform::Dictionary>& properties, double targetWidth, double targetHeight) {
  // EXIF orientations 5 to 8 store the picture turned by a quarter: its displayed sides swap.
  bool rotated = false;
  if (properties) {
    if (auto value = platform::cast<platform::Number>(properties->objectForKey(platform::kCGImagePropertyOrientation))) {
      const double v = value->doubleValue();
      if (v >= 1 && v <= 8 && v == std::floor(v)) rotated = ((0xF0u >> (static_cast<unsigned>(v) - 1)) & 1u) != 0;
    }
  }
  const double width = floatProperty(properties, platform::kCGImagePropertyPixelWidth, targetWidth);
  const double height = floatProperty(properties, platform::kCGImagePropertyPixelHeight, targetHeight);
  const double aspect = rotated ? height / width : width / height;
  const double targetAspect = targetWidth / targetHeight;
  double fittedWidth;
  double fittedHeight;
  if (aspect > targetAspect) {
    fittedWidth = targetWidth;
    fittedHeight = targetWidth / aspect;
  } else {
    fittedWidth = targetHeight * aspect;
    fittedHeight = targetHeight;
  }
  return std::max(static_cast<float>(fittedWidth), static_cast<float>(fittedHeight));
}

namespace {

/// The bounds of one image's decode: `maxPixels` of bitmap, and the `memoryBytes` the image may
/// take less the `heldBytes` of its encoded form, held meanwhile.
platform::DecodeBounds imageBounds(size_t maxPixels, uint64_t memoryBytes, size_t heldBytes) {
  return {maxPixels, memoryBytes > heldBytes ? memoryBytes - heldBytes : 0, false, kLMRSharewellMaxCodedPixels};
}

/// recompressImage of `image`, handed to `completion` with the image's first pixels let go: one
/// bitmap less held while the receiver encodes the result.
void completeRecompressed(Ref<platform::DecodedImage> image, const Ref<platform::Dictionary>& properties,
                          const LMRSharewellImageCompletion& completion) {
  Ref<platform::DecodedImage> recompressed = recompressImage(image);
  image.reset();
  completion(std::move(recompressed), properties);
}

/// Why bytes that decoded to nothing gave no image: too many pixels to decode whole, or none
/// this system decodes.
std::string undecodedBytesReason(const Ref<platform::Data>& data) {
  if (Ref<platform::ImageSource> source = platform::ImageSource::createWithData(data)) {
    Ref<platform::Dictionary> properties = source->copyPropertiesAtIndex(0);
    const double width = floatProperty(properties, platform::kCGImagePropertyPixelWidth, 0);
    const double height = floatProperty(properties, platform::kCGImagePropertyPixelHeight, 0);
    if (width * height > static_cast<double>(kLMRSharewellMaxWholeImagePixels)) {
      return "the image bytes are " + std::to_string(static_cast<uint64_t>(width)) + " x " +
             std::to_string(static_cast<uint64_t>(height)) + " pixels, more than the " +
             std::to_string(kLMRSharewellMaxWholeImagePixels / 1'000'000) + " megapixels decoded whole";
    }
    return "the image bytes cannot be decoded";
  }
  return "the bytes are no image this system decodes";
}

}  // namespace

Ref<platform::DecodedImage> LMRSharewellPremultiplied(const Ref<platform::DecodedImage>& image) {
  if (!image) return image;
  const std::vector<uint8_t>& rgba = image->rgba();
  bool opaque = true;
  for (size_t at = 3; at < rgba.size() && opaque; at += 4) opaque = rgba[at] == 255;
  if (opaque) return image;
  std::vector<uint8_t> premultiplied(rgba);
  for (size_t at = 0; at + 3 < premultiplied.size(); at += 4) {
    const unsigned alpha = premultiplied[at + 3];
    for (size_t c = at; c < at + 3; ++c) premultiplied[c] = static_cast<uint8_t>((premultiplied[c] * alpha + 127) / 255);
  }
  return std::make_shared<platform::DecodedImage>(image->width(), image->height(), std::move(premultiplied),
                                                  image->colorProfile());
}

Ref<platform::DecodedImage> recompressImage(const Ref<platform::DecodedImage>& image) {
  if (!image) return image;
  Ref<platform::Data> jpeg = platform::imageJPEGRepresentation(*LMRSharewellPremultiplied(image), kLMRSharewellJPEGQuality);
  if (!jpeg) return image;
  Ref<platform::DecodedImage> decoded = platform::DecodedImage::imageWithData(*jpeg);
  return decoded ? decoded : image;
}

void processImageItem(const Id& item, const Ref<platform::Error>& error, const LMRSharewellImageFailure& failure,
                      const LMRSharewellImageCompletion& completion, double targetWidth, double targetHeight,
                      uint64_t memoryBytes, bool* refusedForBound) {
  if (!item || error) {
    failure(error ? error->localizedDescription() : "no item came");
    return;
  }
  if (auto image = platform::cast<platform::DecodedImage>(item)) {
    completeRecompressed(image, nullptr, completion);
    return;
  }
  auto data = platform::cast<platform::Data>(item);
  if (data) {
    // Decoded whole, as the platform decodes image bytes, within what the extension can spare for
    // one image beside the bytes themselves.
    platform::PictureRefusal refusal;
    if (Ref<platform::DecodedImage> decoded = platform::DecodedImage::imageWithBytes(
            data->bytes().data(), data->bytes().size(),
            imageBounds(kLMRSharewellMaxWholeImagePixels, memoryBytes, data->bytes().size()), &refusal)) {
      completeRecompressed(std::move(decoded), nullptr, completion);
      return;
    }
    // Bytes of an image format that it refused, for a bound (made again with more) or as damaged.
    if (refusal.refused() && refusal.format != platform::ImageSignature::none) {
      if (refusedForBound && refusal.kind == platform::RefusalKind::bound) *refusedForBound = true;
      failure(platform::refusalLine("the image bytes", refusal));
      return;
    }
  }
  auto url = platform::cast<platform::URL>(item);
  std::optional<std::string> path = url ? platform::filePathOfURL(*url) : std::nullopt;
  if (!path) {
    failure(url ? "not a file URL: " + url->absoluteString()
                : data ? undecodedBytesReason(data) : "neither an image, image bytes nor a file URL");
    return;
  }
  // Only a regular file of a bounded size is read, and opening it never waits: a shared "image"
  // may be anything, a FIFO nobody writes included. Its bytes are held twice while they become
  // the image source's, so a file over half of what the decode may hold is refused for that bound
  // before it is read (made again with more, its whole or all of what images may take).
  const uint64_t readCap = std::min(kLMRSharewellMaxImageFileBytes, memoryBytes / 2);
  Ref<platform::Error> readError;
  std::optional<std::string> bytes = platform::fs::readFile(*path, {.maxBytes = readCap}, &readError);
  if (!bytes) {
    const bool tooLarge = readError && readError->code() == EFBIG;
    std::optional<platform::fs::FileStamp> stamp = tooLarge ? platform::fs::fileStamp(*path) : std::nullopt;
    if (stamp && stamp->size > 0) {
      // Its size and the bound it is over, in the one wording of a refusal for size; a file under
      // the cap is refused for the decode's bound, and made again with more.
      const auto size = static_cast<uint64_t>(stamp->size);
      const bool overCap = size > kLMRSharewellMaxImageFileBytes;
      if (refusedForBound && !overCap) *refusedForBound = true;
      failure(platform::refusalLine(
          *path, overCap ? platform::sizeRefused(platform::ImageSignature::none, size, kLMRSharewellMaxImageFileBytes,
                                                 platform::SizeBound::shareCap)
                         : platform::sizeRefused(platform::ImageSignature::none, size, readCap, platform::SizeBound::decodeBound)));
    } else if (platform::PictureRefusal refusal; platform::notARegularFile(*path, refusal)) {
      failure(platform::refusalLine(*path, refusal));  // a FIFO or a device in a picture's place
    } else {
      failure(readError ? readError->localizedDescription() : "cannot read " + *path);
    }
    return;
  }
  const platform::DecodeBounds bounds = imageBounds(kLMRSharewellMaxDecodePixels, memoryBytes, bytes->size());
  Ref<platform::ImageSource> source =
      platform::ImageSource::createWithData(std::make_shared<platform::Data>(bytes->data(), bytes->size()));
  bytes.reset();
  if (!source) {
    failure(*path + " is no " + platform::imageFormatNames() + " image");
    return;
  }
  Ref<platform::Dictionary> properties = source->copyPropertiesAtIndex(0);
  const double maxPixelSize = LMRSharewellMaximumPixelSize(properties, targetWidth, targetHeight);
  auto options = platform::dict({{platform::kCGImageSourceShouldCache, false},
                                 {platform::kCGImageSourceCreateThumbnailFromImageAlways, true},
                                 {platform::kCGImageSourceCreateThumbnailWithTransform, true},
                                 {platform::kCGImageSourceThumbnailMaxPixelSize, static_cast<float>(maxPixelSize)},
                                 {platform::kImageSourceThumbnailDecodePixelBound, bounds.maxPixels},
                                 {platform::kImageSourceThumbnailDecodeByteBound, bounds.maxBytes},
                                 {platform::kImageSourceThumbnailDecodeCodedPixelBound, bounds.maxCodedPixels}});
  platform::PictureRefusal refusal;
  Ref<platform::DecodedImage> thumbnail = source->createThumbnailAtIndex(0, options, &refusal);
  source.reset();  // the file's bytes
  if (!thumbnail) {
    // Made again with more memory only for a bound; a damaged picture is read once.
    if (refusedForBound && refusal.kind == platform::RefusalKind::bound) *refusedForBound = true;
    if (!refusal.refused()) refusal.reason = "that does not decode";
    failure(platform::refusalLine(*path, refusal));
    return;
  }
  completeRecompressed(std::move(thumbnail), properties, completion);
}

LMRSharewellImageNeed LMRSharewellReckonImageNeed(platform::ImageSignature format, uint32_t width, uint32_t height,
                                                  uint64_t encodedBytes, LMRSharewellDecodeReckoning reckoning) {
  constexpr uint64_t kMemory = kLMRSharewellImageMemoryBytes;
  constexpr auto kTarget = static_cast<uint64_t>(kLMRSharewellImageTargetSide);
  const uint64_t pixels = uint64_t{width} * height;
  const bool whole = reckoning == LMRSharewellDecodeReckoning::whole;
  if (reckoning == LMRSharewellDecodeReckoning::alone || (whole && (format != platform::ImageSignature::heif || pixels == 0))) {
    return {kMemory, 0};
  }
  // The thumbnail: the picture fitted into the target, never enlarged; the largest when its size
  // is not known.
  uint64_t thumbnail = kLMRSharewellThumbnailBytes;
  const uint64_t longest = std::max(width, height);
  if (pixels != 0 && longest > kTarget) {
    thumbnail = ((uint64_t{width} * kTarget + longest - 1) / longest) * ((uint64_t{height} * kTarget + longest - 1) / longest) * 4;
  } else if (pixels != 0) {
    thumbnail = pixels * 4;
  }
  const uint64_t least = kLMRSharewellThumbnailsAfterDecode * thumbnail;
  if (whole) {
    // The thumbnail is made at its own size from the picture's rows: no bitmap beside the decode.
    const uint64_t need = 2 * encodedBytes + pixels * kLMRSharewellHEIFPictureQuartersPerPixel / 4 +
                          kLMRSharewellDecodeFixedBytes;
    return {std::min(std::max(need, least), kMemory), 0};
  }
  // The bitmap the decode makes: a JPEG's at the least eighth of its size whose longer side covers
  // the target (libjpeg's scaling, its sides rounded up), another format's at the thumbnail's size.
  uint64_t bitmap = thumbnail;
  if (format == platform::ImageSignature::jpeg && pixels != 0) {
    const auto eighths = [](uint64_t side, uint64_t num) { return (side * num + 7) / 8; };
    uint64_t num = 8;
    for (uint64_t n = 1; n < 8; ++n) {
      if (eighths(longest, n) >= kTarget) {
        num = n;
        break;
      }
    }
    bitmap = eighths(width, num) * eighths(height, num) * 4;
  }
  // A HEIF's grid is decoded a band of tiles at a time: the band, and a tile's picture in it.
  const uint64_t band = format == platform::ImageSignature::heif
                            ? longest * kLMRSharewellHEIFBandRows * kLMRSharewellHEIFBandQuartersPerPixel / 4
                            : 0;
  const uint64_t need = 2 * encodedBytes + bitmap + thumbnail + band + kLMRSharewellDecodeFixedBytes;
  return {std::min(std::max(need, least), kMemory), thumbnail};
}

std::shared_ptr<LMRSharewellImageWorkers> LMRSharewellImageWorkers::make(size_t workers, std::function<bool()> wanted) {
  return std::make_shared<LMRSharewellImageWorkers>(workers, std::move(wanted));
}

size_t LMRSharewellImageWorkers::defaultCount() {
  return std::max<size_t>(1, static_cast<size_t>(platform::ProcessInfo::activeProcessorCount()));
}

void LMRSharewellImageWorkers::submit(Job job, uint64_t needBytes, bool again) {
  {
    platform::MutexLock lock(mutex_);
    Waiting waiting{std::move(job), std::clamp<uint64_t>(needBytes, 1, kLMRSharewellImageMemoryBytes)};
    if (again) {
      waiting_.push_front(std::move(waiting));
    } else {
      waiting_.push_back(std::move(waiting));
    }
  }
  pump();
}

void LMRSharewellImageWorkers::pump() {
  std::vector<Waiting> starting;
  {
    platform::MutexLock lock(mutex_);
    // In order, each whose need fits in what the running jobs leave: one that does not fit yet
    // waits for enough of them to return, and those behind it that fit go first.
    for (auto at = waiting_.begin(); at != waiting_.end() && running_ < workers_;) {
      if (at->needBytes > kLMRSharewellImageMemoryBytes - heldBytes_) {
        ++at;
        continue;
      }
      ++running_;
      heldBytes_ += at->needBytes;
      starting.push_back(std::move(*at));
      at = waiting_.erase(at);
    }
  }
  for (Waiting& start : starting) {
    dispatch::globalQueue(dispatch::QoS::UserInitiated)->async([self = shared_from_this(), job = std::move(start.job),
                                                               need = start.needBytes] {
      const bool wanted = !self->wanted_ || self->wanted_();
      job(wanted ? need : 0);
      // What the image freed goes back to the system before the next is admitted in its place.
      platform::giveBackFreedMemory();
      {
        platform::MutexLock lock(self->mutex_);
        --self->running_;
        self->heldBytes_ -= need;
      }
      self->pump();
    });
  }
}

namespace {

/// One image item, what its headers say, and what is called with its result.
struct ImageJob {
  Id item;
  Ref<platform::Error> error;
  LMRSharewellImageFailure failure;
  LMRSharewellImageCompletion completion;
  platform::ImageSignature format = platform::ImageSignature::jpeg;
  uint32_t width = 0, height = 0;  // 0 x 0: not known
  uint64_t encodedBytes = 0;
  bool onePicture = false;  // a HEIF whose primary image is one picture, not a grid
};

/// The headers of an item: an image object's size, image bytes' headers, or a regular file's
/// headers in its first bytes (opened without waiting; anything else is left to the decode to
/// refuse).
void readItemHeaders(ImageJob& job) {
  if (auto image = platform::cast<platform::DecodedImage>(job.item)) {
    job.width = image->width();
    job.height = image->height();
    return;
  }
  std::optional<platform::ImageMetadata> metadata;
  if (auto data = platform::cast<platform::Data>(job.item)) {
    job.encodedBytes = data->bytes().size();
    metadata = platform::readImageMetadata(data->bytes().data(), data->bytes().size());
    if (metadata && metadata->format == platform::ImageSignature::heif) {
      job.onePicture = platform::readHEIFIsOnePicture(data->bytes().data(), data->bytes().size());
    }
  } else if (auto url = platform::cast<platform::URL>(job.item)) {
    std::optional<std::string> path = platform::filePathOfURL(*url);
    platform::fs::PieceFile file;
    std::string head;
    // A file over the cap is refused by its size before it is read: it needs no more than the least.
    if (!path || !file.openForReading(*path, platform::fs::FinalLink::follow) ||
        file.size() > kLMRSharewellMaxImageFileBytes || !file.read(0, platform::kFileHeadBytes, head)) {
      return;
    }
    job.encodedBytes = file.size();
    const auto* bytes = reinterpret_cast<const uint8_t*>(head.data());
    metadata = platform::readImageMetadata(bytes, head.size());
    if (metadata && metadata->format == platform::ImageSignature::heif) {
      job.onePicture = platform::readHEIFIsOnePicture(bytes, head.size());
    }
  }
  if (metadata) {
    job.format = metadata->format;
    job.width = metadata->width;
    job.height = metadata->height;
  }
}

/// Submits `image` with the need `reckoning` gives it; `again`: made again with more, before the
/// images waiting.
void submitImageJob(const std::shared_ptr<LMRSharewellImageWorkers>& workers, std::shared_ptr<const ImageJob> image,
                    LMRSharewellDecodeReckoning reckoning, bool again) {
  const LMRSharewellImageNeed need =
      LMRSharewellReckonImageNeed(image->format, image->width, image->height, image->encodedBytes, reckoning);
  workers->submit(
      [weakWorkers = std::weak_ptr<LMRSharewellImageWorkers>(workers), image, reckoning, need](uint64_t memoryBytes) {
        if (memoryBytes == 0) {
          image->failure("not made: the share's time ran out first");
          return;
        }
        // What is held beside the decode (the thumbnail made from its bitmap) is not the decode's.
        const uint64_t decodeBytes = memoryBytes > need.besideDecode ? memoryBytes - need.besideDecode : memoryBytes;
        bool refusedForBound = false;
        std::optional<std::string> reason;
        processImageItem(
            image->item, image->error, [&](const std::string& why) { reason = why; }, image->completion,
            kLMRSharewellImageTargetSide, kLMRSharewellImageTargetSide, decodeBytes, &refusedForBound);
        if (!reason) return;
        // Refused within its need: made again with the next reckoning's, when that is more.
        if (refusedForBound && memoryBytes < kLMRSharewellImageMemoryBytes) {
          if (std::shared_ptr<LMRSharewellImageWorkers> workers = weakWorkers.lock()) {
            auto next = reckoning == LMRSharewellDecodeReckoning::scaled ? LMRSharewellDecodeReckoning::whole
                                                                         : LMRSharewellDecodeReckoning::alone;
            if (next == LMRSharewellDecodeReckoning::whole &&
                LMRSharewellReckonImageNeed(image->format, image->width, image->height, image->encodedBytes, next).bytes <=
                    memoryBytes) {
              next = LMRSharewellDecodeReckoning::alone;
            }
            submitImageJob(workers, image, next, true);
            return;
          }
        }
        image->failure(*reason);
      },
      need.bytes, again);
}

}  // namespace

void scheduleImageProcessing(const std::shared_ptr<LMRSharewellImageWorkers>& workers, const Id& item,
                             const Ref<platform::Error>& error, LMRSharewellImageFailure failure,
                             LMRSharewellImageCompletion completion) {
  auto job = std::make_shared<ImageJob>(ImageJob{item, error, std::move(failure), std::move(completion)});
  if (!error) readItemHeaders(*job);
  // A HEIF of one picture decodes it whole whatever the thumbnail: reckoned so from the start.
  const LMRSharewellDecodeReckoning first =
      job->onePicture ? LMRSharewellDecodeReckoning::whole : LMRSharewellDecodeReckoning::scaled;
  submitImageJob(workers, std::move(job), first, false);
}

void copyMovieIfShort(const Ref<platform::URLAsset>& asset, size_t attachment, const dispatch::GroupPtr& outerGroup,
                      const std::shared_ptr<LMRSharewellEntryList>& entries) {
  // The movie's load ends here, with an entry or without.
  const auto leave = [&] {
    entries->loadEnded(attachment);
    outerGroup->leave();
  };
  const std::string movie = std::string(platform::kUTTypeMovie) + ": " + asset->url()->absoluteString();
  const platform::CMTime limit =
      platform::CMTimeMakeWithSeconds(kLMRSharewellMovieLimitSeconds, kLMRSharewellMovieLimitTimescale);
  // An unknown duration is invalid, which compares later than any time: such a movie is skipped.
  if (platform::CMTimeCompare(asset->duration(), limit) >= 0) {
    entries->leaveOut(attachment, movie + (platform::CMTimeIsValid(asset->duration()) ? " is 300 s or longer"
                                                                                       : unreadableMovieReason(*asset->url())));
    leave();
    return;
  }
  const std::string name = platform::newUUIDString() + "." + movieCopyExtension(*asset->url());
  std::optional<std::string> videos = LMRSharewellCache::videosDirectoryURL();
  std::optional<std::string> source = platform::filePathOfURL(*asset->url());
  if (!videos || !source) {
    entries->leaveOut(attachment, movie + (videos ? " is no file" : ": no Videos directory"));
    leave();
    return;
  }
  if (std::optional<platform::fs::FileStamp> stamp = platform::fs::fileStamp(*source);
      stamp && stamp->size > 0 && static_cast<uint64_t>(stamp->size) > kLMRSharewellMaxMovieBytes) {
    entries->leaveOut(attachment, movie + " is " + std::to_string(stamp->size) + " bytes, more than the " +
                                      std::to_string(kLMRSharewellMaxMovieBytes >> 20) + " MB Sharewell copies");
    leave();
    return;
  }
  const std::string destination = platform::fs::appendPathComponent(*videos, name);
  Ref<platform::Error> error;
  if (!LMRSharewellCache::makeMovieCopy(*source, destination, &error)) {
    entries->leaveOut(attachment, movie + ": " + (error ? error->localizedDescription() : "cannot be copied"));
  } else if (Ref<platform::URL> copy = foundation::QMFileURLWithPath(destination)) {
    // A copy no entry names (the share's end came first, or the entry could not be kept) is
    // nobody's: it goes at once rather than waiting for the next share's clearing.
    if (!entries->append(LMRSharewellCacheModel::movie(copy), attachment)) {
      (void)platform::fs::removeItem(destination);
    }
  }
  leave();
}

LMRSharewellMediaLists::LoadedImage LMRSharewellImageEntryParts(const Ref<platform::DecodedImage>& image,
                                                                const Ref<platform::Dictionary>& properties,
                                                                size_t attachment) {
  return {image ? image->pngData() : nullptr, cameraModel(properties), attachment};
}

void convertLoadedMedia(const std::vector<LMRSharewellMediaLists::LoadedMovie>& movies,
                        const dispatch::GroupPtr& outerGroup, const std::shared_ptr<LMRSharewellEntryList>& entries) {
  for (const LMRSharewellMediaLists::LoadedMovie& movie : movies) {
    outerGroup->enter();
    movie.asset->loadValuesAsynchronouslyForKeys(
        {platform::kAVAssetDurationKey}, [asset = movie.asset, attachment = movie.attachment, outerGroup, entries] {
          copyMovieIfShort(asset, attachment, outerGroup, entries);
        });
  }
  outerGroup->leave();
}

void loadMediaAttachments(const std::vector<Ref<platform::ItemProvider>>& providers, const dispatch::GroupPtr& outerGroup,
                          const std::shared_ptr<LMRSharewellEntryList>& entries) {
  // The inner group counts the media loads; the outer group is left only after they have been
  // converted, on the main queue, so the save cannot start while media are still being handed over.
  auto inner = dispatch::Group::create();
  auto lists = std::make_shared<LMRSharewellMediaLists>();
  // Images of a run whose time is up are not made.
  auto workers = LMRSharewellImageWorkers::make(
      LMRSharewellImageWorkers::defaultCount(),
      [weakEntries = std::weak_ptr<LMRSharewellEntryList>(entries)] {
        std::shared_ptr<LMRSharewellEntryList> entries = weakEntries.lock();
        return entries && !entries->endClaimed();
      });
  for (size_t attachment = 0; attachment < providers.size(); ++attachment) {
    const Ref<platform::ItemProvider>& provider = providers[attachment];
    if (provider->hasItemConformingToTypeIdentifier(platform::kUTTypeImage)) {
      inner->enter();
      entries->loadStarted(attachment);
      provider->loadItemForTypeIdentifier(
          platform::kUTTypeImage, nullptr,
          [inner, entries, attachment, workers](const Id& item, const Ref<platform::Error>& error) {
            scheduleImageProcessing(
                workers, item, error,
                [inner, entries, attachment](const std::string& reason) {
                  entries->leaveOut(attachment, std::string(platform::kUTTypeImage) + ": " + reason);
                  entries->loadEnded(attachment);
                  inner->leave();
                },
                [inner, entries, attachment](Ref<platform::DecodedImage> image,
                                             const Ref<platform::Dictionary>& properties) {
                  // The entry is made now, on the worker, and encoded into the entry list: the
                  // pixels go once the PNG form is made, the PNG form once it is encoded, so a
                  // share of many photos holds only the images being made.
                  LMRSharewellMediaLists::LoadedImage loaded = LMRSharewellImageEntryParts(image, properties, attachment);
                  image.reset();
                  if (loaded.png) {
                    entries->append(LMRSharewellCacheModel::image(std::move(loaded.png), std::move(loaded.tiffModel)),
                                    attachment);
                  } else {
                    entries->leaveOut(attachment, std::string(platform::kUTTypeImage) + ": has no PNG form");
                  }
                  entries->loadEnded(attachment);
                  inner->leave();
                });
          });
    }
    if (provider->hasItemConformingToTypeIdentifier(platform::kUTTypeMovie)) {
      inner->enter();
      entries->loadStarted(attachment);
      provider->loadItemForTypeIdentifier(
          platform::kUTTypeMovie, nullptr,
          [inner, lists, entries, attachment](const Id& item, const Ref<platform::Error>& error) {
            auto url = platform::cast<platform::URL>(item);
            Ref<platform::URLAsset> asset = url && !error ? platform::URLAsset::URLAssetWithURL(url) : nullptr;
            if (asset) {
              platform::MutexLock lock(lists->mutex);
              lists->movies.push_back({asset, attachment});
            } else {
              entries->leaveOut(attachment, std::string(platform::kUTTypeMovie) + ": " +
                                                (error ? error->localizedDescription() : "not a URL"));
              entries->loadEnded(attachment);
            }
            inner->leave();
          });
    }
  }
  inner->notify(dispatch::mainQueue(), [lists, outerGroup, entries] {
    std::vector<LMRSharewellMediaLists::LoadedMovie> movies;
    {
      platform::MutexLock lock(lists->mutex);
      movies = lists->movies;
    }
    convertLoadedMedia(movies, outerGroup, entries);
  });
}
