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
#include "platform/images/image_metadata.h"
#include "platform/images/image.h"
#include "platform/images/image_decoders.h"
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

/// The worker threads one picture's decoder may take (DecodeBounds::decodeThreads): the cores this
/// process runs on, at most the platform's one cap (DecodeBounds::kMostDecodeThreads), none on one
/// core. A photo whose decode needs most of the image memory (a 12-megapixel HEIC's one picture) is
/// decoded alone, on the cores the images decoded at once would take.
unsigned decodeThreads() {
  const auto cores = static_cast<unsigned>(std::max(0, platform::ProcessInfo::activeProcessorCount()));
  return cores < 2 ? 0 : platform::DecodeBounds::threadsWithin(cores);
}

/// The bounds of one image's decode: `maxPixels` of bitmap, and the `memoryBytes` the image may
/// take less the `heldBytes` of its encoded form, held meanwhile; its picture decoded on the
/// threads decodeThreads gives.
platform::DecodeBounds imageBounds(size_t maxPixels, uint64_t memoryBytes, size_t heldBytes) {
  return {maxPixels, memoryBytes > heldBytes ? memoryBytes - heldBytes : 0, false, kLMRSharewellMaxCodedPixels,
          decodeThreads()};
}

/// The options of a shared file's thumbnail: upright, its longer side at most `maxPixelSize`,
/// decoded under `bounds`.
Ref<platform::Dictionary> thumbnailOptions(double maxPixelSize, const platform::DecodeBounds& bounds) {
  return platform::dict({{platform::kCGImageSourceShouldCache, false},
                         {platform::kCGImageSourceCreateThumbnailFromImageAlways, true},
                         {platform::kCGImageSourceCreateThumbnailWithTransform, true},
                         {platform::kCGImageSourceThumbnailMaxPixelSize, static_cast<float>(maxPixelSize)},
                         {platform::kImageSourceThumbnailDecodePixelBound, bounds.maxPixels},
                         {platform::kImageSourceThumbnailDecodeByteBound, bounds.maxBytes},
                         {platform::kImageSourceThumbnailDecodeCodedPixelBound, bounds.maxCodedPixels},
                         {platform::kImageSourceThumbnailDecodeThreads, bounds.decodeThreads}});
}

/// Whether a decode refused as `refusal` may be made within more memory: over the memory bound it
/// was given (not one of pixels, work, a count of its layout or a file's size, which more memory
/// does not move), needing no more than all images may take where it says what it needs.
bool moreMemoryMayMake(const platform::PictureRefusal& refusal) {
  return refusal.kind == platform::RefusalKind::bound && refusal.memory &&
         (refusal.needed == 0 || refusal.needed <= kLMRSharewellImageMemoryBytes);
}

/// The JPEG step of recompressImage: `image` premultiplied, at quality 0.8; null when it fails.
Ref<platform::Data> jpegForm(const Ref<platform::DecodedImage>& image) {
  Ref<platform::Data> jpeg = platform::imageJPEGRepresentation(*LMRSharewellPremultiplied(image), kLMRSharewellJPEGQuality);
  return jpeg;
}

/// The PNG form of recompressImage(`image`), its JPEG form decoded straight into the PNG writer's
/// rows (platform::writePictureAsPNG): no bitmap of the round trip is made, and `image`'s pixels
/// are let go (where nothing else holds them) once their JPEG form is made, so the writer takes
/// the memory they held. An image that cannot be encoded as JPEG is written as it is; a JPEG form
/// that cannot be written (no memory for it) gives none.
Ref<platform::Data> roundTripPNG(Ref<platform::DecodedImage> image) {
  if (!image) return nullptr;
  Ref<platform::Data> jpeg = jpegForm(image);
  if (!jpeg) return image->pngData();
  image.reset();
  const platform::ImageDecoder* decoder = platform::imageDecoder(platform::ImageSignature::jpeg);
  if (decoder == nullptr) return nullptr;
  std::vector<uint8_t> png;
  const platform::fs::ByteSink sink = [&png](std::string_view piece) {
    png.insert(png.end(), piece.begin(), piece.end());
    return true;
  };
  const platform::EncodedSource source{jpeg->bytes().data(), jpeg->bytes().size(), nullptr};
  const platform::PNGRoad road = platform::writePictureAsPNG(
      *decoder, source, platform::DecodeBounds::ofBitmap(platform::DecodedImage::kMaxPixels), sink, nullptr);
  if (road == platform::PNGRoad::written) return std::make_shared<platform::Data>(std::move(png));
  // Rows that are not written as they come (none: the JPEG form names no orientation) are written
  // from its bitmap.
  if (road != platform::PNGRoad::bitmap || !png.empty()) return nullptr;
  Ref<platform::DecodedImage> decoded = platform::DecodedImage::imageWithData(*jpeg);
  return decoded ? decoded->pngData() : nullptr;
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
  Ref<platform::Data> jpeg = jpegForm(image);
  if (!jpeg) return image;
  Ref<platform::DecodedImage> decoded = platform::DecodedImage::imageWithData(*jpeg);
  return decoded ? decoded : image;
}

LMRSharewellImageItem LMRSharewellOpenImageItem(const Id& item) {
  LMRSharewellImageItem image{item, nullptr, {}, std::nullopt};
  auto url = platform::cast<platform::URL>(item);
  std::optional<std::string> path = url ? platform::filePathOfURL(*url) : std::nullopt;
  if (!path) return image;
  image.path = *path;
  // Only a regular file of at most the share's cap is read, and opening it never waits: a shared
  // "image" may be anything, a FIFO nobody writes included. It is read as its decoder asks, never
  // held whole (but a WebP's bytes, counted in its decode's reckoning).
  if (std::optional<platform::fs::FileStamp> stamp = platform::fs::fileStamp(*path);
      stamp && stamp->present && stamp->regularFile && static_cast<uint64_t>(stamp->size) > kLMRSharewellMaxImageFileBytes) {
    image.refused = platform::refusalLine(*path, platform::sizeRefused(platform::ImageSignature::none,
                                                                       static_cast<uint64_t>(stamp->size),
                                                                       kLMRSharewellMaxImageFileBytes,
                                                                       platform::SizeBound::shareCap));
    return image;
  }
  platform::PictureRefusal problem;
  image.source = platform::ImageSource::createWithFile(*path, kLMRSharewellMaxImageFileBytes, &problem);
  // No image, or a FIFO or a device in a picture's place.
  if (!image.source) image.refused = platform::refusalLine(*path, problem);
  return image;
}

void processImageItem(const Id& item, const Ref<platform::Error>& error, const LMRSharewellImageFailure& failure,
                      const LMRSharewellImageCompletion& completion, double targetWidth, double targetHeight,
                      uint64_t memoryBytes, bool* refusedForMemory, const std::function<void(uint64_t)>& decoded) {
  processImageItem(error ? LMRSharewellImageItem{item, nullptr, {}, std::nullopt} : LMRSharewellOpenImageItem(item),
                   error, failure, completion, targetWidth, targetHeight, memoryBytes, refusedForMemory, decoded);
}

void processImageItem(const LMRSharewellImageItem& image, const Ref<platform::Error>& error,
                      const LMRSharewellImageFailure& failure, const LMRSharewellImageCompletion& completion,
                      double targetWidth, double targetHeight, uint64_t memoryBytes, bool* refusedForMemory,
                      const std::function<void(uint64_t)>& decoded) {
  const Id& item = image.item;
  // What an image decoded holds for its thumbnail's steps.
  const auto stepsOf = [](const platform::DecodedImage& made) {
    return kLMRSharewellThumbnailsAfterDecode * made.width() * made.height() * 4;
  };
  if (!item || error) {
    failure(error ? error->localizedDescription() : "no item came");
    return;
  }
  if (auto decodedImage = platform::cast<platform::DecodedImage>(item)) {
    completion(decodedImage, nullptr);
    return;
  }
  auto data = platform::cast<platform::Data>(item);
  if (data) {
    // Decoded whole, as the platform decodes image bytes, within what the extension can spare for
    // one image beside the bytes themselves.
    platform::PictureRefusal refusal;
    if (Ref<platform::DecodedImage> whole = platform::DecodedImage::imageWithBytes(
            data->bytes().data(), data->bytes().size(),
            imageBounds(kLMRSharewellMaxWholeImagePixels, memoryBytes, data->bytes().size()), &refusal)) {
      if (decoded) decoded(data->bytes().size() + stepsOf(*whole));
      completion(std::move(whole), nullptr);
      return;
    }
    // Bytes of an image format that it refused, for its memory bound (made again with more), for
    // another bound or as damaged.
    if (refusal.refused() && refusal.format != platform::ImageSignature::none) {
      if (refusedForMemory && moreMemoryMayMake(refusal)) *refusedForMemory = true;
      failure(platform::refusalLine("the image bytes", refusal));
      return;
    }
  }
  auto url = platform::cast<platform::URL>(item);
  if (image.path.empty()) {
    failure(url ? "not a file URL: " + url->absoluteString()
                // Image bytes that decode or are refused as a picture are told above.
                : data ? "the bytes are no image this system decodes" : "neither an image, image bytes nor a file URL");
    return;
  }
  if (image.refused || !image.source) {
    failure(image.refused.value_or(image.path + ": not opened"));
    return;
  }
  const std::string& path = image.path;
  const Ref<platform::ImageSource>& source = image.source;
  const platform::DecodeBounds bounds = imageBounds(kLMRSharewellMaxDecodePixels, memoryBytes, 0);
  Ref<platform::Dictionary> properties = source->copyPropertiesAtIndex(0);
  const double maxPixelSize = LMRSharewellMaximumPixelSize(properties, targetWidth, targetHeight);
  const Ref<platform::Dictionary> options = thumbnailOptions(maxPixelSize, bounds);
  platform::PictureRefusal refusal;
  Ref<platform::DecodedImage> thumbnail;
  {
    // A decoder that lets go of most of what it held once its picture is made (a HEIC's one picture,
    // its planes kept alone as they are scaled) leaves the next image that room, all but the
    // largest thumbnail's steps.
    const platform::DecodePeakWatch watch([&](uint64_t fewerBytes) {
      if (decoded && fewerBytes < memoryBytes) {
        decoded(std::max(memoryBytes - fewerBytes, kLMRSharewellThumbnailsAfterDecode * kLMRSharewellThumbnailBytes));
      }
    });
    thumbnail = source->createThumbnailAtIndex(0, options, &refusal);
  }
  if (!thumbnail) {
    // Made again with more memory only for its memory bound; a damaged picture, or one over a
    // bound more memory does not move, is read once.
    if (refusedForMemory && moreMemoryMayMake(refusal)) *refusedForMemory = true;
    if (!refusal.refused()) refusal = platform::PictureRefusal::damaged({}, "that does not decode");
    failure(platform::refusalLine(path, refusal));
    return;
  }
  if (decoded) decoded(stepsOf(*thumbnail));
  completion(std::move(thumbnail), properties);
}

namespace {

/// kLMRSharewellThumbnailsAfterDecode thumbnails of a `width` x `height` picture fitted into
/// `maxPixelSize`, never enlarged (as ImageSource makes it); of the largest when its size is not
/// known.
uint64_t thumbnailsAfterDecode(uint32_t width, uint32_t height, double maxPixelSize) {
  const uint32_t longest = std::max(width, height);
  if (longest == 0) return kLMRSharewellThumbnailsAfterDecode * kLMRSharewellThumbnailBytes;
  const double scale = maxPixelSize >= 1 && maxPixelSize < longest ? static_cast<uint32_t>(maxPixelSize) / double(longest) : 1.0;
  const auto side = [scale](uint32_t length) { return std::max<uint64_t>(1, std::lround(length * scale)); };
  return kLMRSharewellThumbnailsAfterDecode * side(width) * side(height) * 4;
}

}  // namespace

uint64_t LMRSharewellImageNeedBytes(const Id& item) { return LMRSharewellImageNeedBytes(LMRSharewellOpenImageItem(item)); }

uint64_t LMRSharewellImageNeedBytes(const LMRSharewellImageItem& image) {
  const Id& item = image.item;
  constexpr uint64_t kLeast = kLMRSharewellThumbnailsAfterDecode * kLMRSharewellThumbnailBytes;
  constexpr uint64_t kAll = kLMRSharewellImageMemoryBytes;
  if (auto decodedImage = platform::cast<platform::DecodedImage>(item)) {
    return std::min(kAll, thumbnailsAfterDecode(decodedImage->width(), decodedImage->height(), 0));
  }
  if (auto data = platform::cast<platform::Data>(item)) {
    // Decoded whole beside its bytes, the bitmap then made again through its JPEG form.
    const platform::DecodeBounds bounds = imageBounds(kLMRSharewellMaxWholeImagePixels, UINT64_MAX / 4, 0);
    uint32_t width = 0, height = 0;
    const std::optional<uint64_t> decode = platform::reckonDecodeBytes(
        platform::EncodedSource{data->bytes().data(), data->bytes().size(), nullptr}, bounds, {},
        platform::DecodeRoad::bitmap, nullptr, &width, &height);
    if (!decode) return kLeast;
    return std::min(kAll, data->bytes().size() + std::max(*decode, thumbnailsAfterDecode(width, height, 0)));
  }
  // A file's need is reckoned by the source its job decodes.
  const Ref<platform::ImageSource>& source = image.source;
  if (!source) return kLeast;
  Ref<platform::Dictionary> properties = source->copyPropertiesAtIndex(0);
  const double maxPixelSize =
      LMRSharewellMaximumPixelSize(properties, kLMRSharewellImageTargetSide, kLMRSharewellImageTargetSide);
  const uint64_t after = thumbnailsAfterDecode(source->metadata().width, source->metadata().height, maxPixelSize);
  const std::optional<uint64_t> decode = source->thumbnailBytesAtIndex(
      0, thumbnailOptions(maxPixelSize, imageBounds(kLMRSharewellMaxDecodePixels, kAll, 0)));
  return std::min(kAll, std::max(decode.value_or(0), after));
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

thread_local LMRSharewellImageWorkers::Running* LMRSharewellImageWorkers::running = nullptr;

void LMRSharewellImageWorkers::holdOnly(uint64_t bytes) {
  Running* job = running;
  if (job == nullptr || bytes >= job->holding) return;
  // What the job let go goes back to the system before another image is admitted in its place.
  platform::giveBackFreedMemory();
  {
    platform::MutexLock lock(job->workers->mutex_);
    job->workers->heldBytes_ -= job->holding - bytes;
  }
  job->holding = bytes;
  job->workers->pump();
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
      Running current{self.get(), need};
      running = &current;
      job(wanted ? need : 0);
      running = nullptr;
      // What the image freed goes back to the system before the next is admitted in its place.
      platform::giveBackFreedMemory();
      {
        platform::MutexLock lock(self->mutex_);
        --self->running_;
        self->heldBytes_ -= current.holding;
      }
      self->pump();
    });
  }
}

namespace {

/// One image item and what is called with its result.
struct ImageJob {
  LMRSharewellImageItem image;
  Ref<platform::Error> error;
  LMRSharewellImageFailure failure;
  LMRSharewellImageCompletion completion;
  std::function<void()> started;
};

/// Submits `image` with the need `needBytes`; `again`: made again with more, before the images
/// waiting.
void submitImageJob(const std::shared_ptr<LMRSharewellImageWorkers>& workers, std::shared_ptr<const ImageJob> image,
                    uint64_t needBytes, bool again) {
  workers->submit(
      [weakWorkers = std::weak_ptr<LMRSharewellImageWorkers>(workers), image](uint64_t memoryBytes) {
        if (memoryBytes == 0) {
          image->failure("not made: the share's time ran out first");
          return;
        }
        if (image->started) image->started();
        bool refusedForMemory = false;
        std::optional<std::string> reason;
        processImageItem(
            image->image, image->error, [&](const std::string& why) { reason = why; }, image->completion,
            kLMRSharewellImageTargetSide, kLMRSharewellImageTargetSide, memoryBytes, &refusedForMemory,
            [](uint64_t heldBytes) { LMRSharewellImageWorkers::holdOnly(heldBytes); });
        if (!reason) return;
        // Refused for its memory bound within its need: made again once, alone, with all images
        // may take.
        if (refusedForMemory && memoryBytes < kLMRSharewellImageMemoryBytes) {
          if (std::shared_ptr<LMRSharewellImageWorkers> workers = weakWorkers.lock()) {
            submitImageJob(workers, image, kLMRSharewellImageMemoryBytes, true);
            return;
          }
        }
        image->failure(*reason);
      },
      needBytes, again);
}

}  // namespace

void scheduleImageProcessing(const std::shared_ptr<LMRSharewellImageWorkers>& workers, const Id& item,
                             const Ref<platform::Error>& error, LMRSharewellImageFailure failure,
                             LMRSharewellImageCompletion completion, std::function<void()> started) {
  // Opened once: its need is reckoned from the source its job decodes, made again or not.
  auto job = std::make_shared<ImageJob>(
      ImageJob{error ? LMRSharewellImageItem{item, nullptr, {}, std::nullopt} : LMRSharewellOpenImageItem(item), error,
               std::move(failure), std::move(completion), std::move(started)});
  const uint64_t need = error ? 1 : LMRSharewellImageNeedBytes(job->image);
  submitImageJob(workers, std::move(job), need, false);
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

LMRSharewellMediaLists::LoadedImage LMRSharewellImageEntryParts(Ref<platform::DecodedImage> image,
                                                                const Ref<platform::Dictionary>& properties,
                                                                size_t attachment) {
  return {roundTripPNG(std::move(image)), cameraModel(properties), attachment};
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
            // Waiting for its turn until its job starts: named so should the time run out first.
            entries->loadWaiting(attachment);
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
                  LMRSharewellMediaLists::LoadedImage loaded =
                      LMRSharewellImageEntryParts(std::move(image), properties, attachment);
                  if (loaded.png) {
                    entries->append(LMRSharewellCacheModel::image(std::move(loaded.png), std::move(loaded.tiffModel)),
                                    attachment);
                  } else {
                    entries->leaveOut(attachment, std::string(platform::kUTTypeImage) + ": has no PNG form");
                  }
                  entries->loadEnded(attachment);
                  inner->leave();
                },
                [entries, attachment] { entries->loadRunning(attachment); });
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
