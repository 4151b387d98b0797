// See activity_images.h.
#include "liveactivity/activity_images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "foundation/host_app_identity.h"
#include "platform/app/container.h"
#include "platform/app/device.h"
#include "platform/base/mutex.h"
#include "platform/files/file_ops.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/images/image.h"
#include "platform/images/image_metadata.h"
#include "platform/images/jpeg_coding.h"
#include "platform/process/diagnostics.h"
#include "platform/process/process_settings.h"
#include "platform/url/url.h"
#include "registry/socket_records.h"
#include "widgetsupport/ui/color_extensions.h"
#include "widgetsupport/ui/image_extensions.h"

using platform::Color;
using platform::Image;
using platform::Ref;

const std::array<QMWidgetAsset, 7> kQMWidgetAssets = {{
    {kQMWidgetAssetCircleCheck, "qm_icon_circle_check_pano_filled_24"},
    {kQMWidgetAssetProductLogo, "nolvo_logo"},
    {kQMWidgetAssetCircleX, "qm_icon_circle_x_pano_outline_24"},
    {kQMWidgetAssetDirect, "qm_icon_direct_outline_24"},
    {kQMWidgetAssetMedia, "qm_icon_media_pano_outline_24"},
    {kQMWidgetAssetErrorBadge, "qm_icon_error_pano_filled"},
    {kQMWidgetAssetErrorOutline, "error_pano_outline_24"},
}};

const char* QMWidgetAssetImageName(uint32_t assetId) {
  auto it = std::lower_bound(kQMWidgetAssets.begin(), kQMWidgetAssets.end(), assetId,
                             [](const QMWidgetAsset& entry, uint32_t id) { return entry.assetId < id; });
  return it != kQMWidgetAssets.end() && it->assetId == assetId ? it->imageName : nullptr;
}

Ref<platform::Bundle> __QMWidgetAssetsImageLoaderClass::bundle() { return platform::Bundle::mainBundle(); }

Ref<Image> QMWidgetAssetImage(uint32_t assetId, const platform::Id& traitCollection) {
  auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x193DC30D);
  if (!records.empty() && records.front().first != -1) {
    QMWidgetAssetOverrideResult result =
        XPluginsInvokeFunctionIndex<QMWidgetAssetOverrideFunction>(records.front().first, assetId, traitCollection);
    // Only a complete answer counts; a half one falls back to the catalogue.
    auto image = platform::cast<Image>(result.image);
    if (image && result.second) return image;
  }
  const char* name = QMWidgetAssetImageName(assetId);
  if (name == nullptr) return nullptr;
  Ref<platform::Bundle> bundle = __QMWidgetAssetsImageLoaderClass::bundle();
  if (!bundle) return nullptr;
  // The catalogue's image at the screen's scale (3), else the nearest smaller one.
  Ref<Image> image = Image::imageNamed(*bundle, name, "Assets");
  if (image) widgetsupport::setQm_imageName(*image, platform::str(name));
  return image;
}

QMWidgetAssetObjectAndSize QMWidgetAssetSecondFunctionResult(uintptr_t first, uintptr_t second, uintptr_t third) {
  auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x193DC30D);
  if (records.empty() || records.front().second == -1) return {};
  // The registry's call scope restores the thread's plug-in index however the call ends.
  QMWidgetAssetObjectAndSize result =
      XPluginsInvokeFunctionIndex<QMWidgetAssetSecondFunction>(records.front().second, first, second, third);
  if (!result.object || (result.width == 0 && result.height == 0)) return {};
  return result;
}

// Thumbnails.

namespace {

/// `path` with links resolved; empty when it does not exist.
std::string realPath(const std::string& path) {
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(path, error);
  return error ? std::string() : real.string();
}

bool isInside(const std::string& path, const std::string& directory) {
  if (directory.empty()) return false;
  if (directory == "/") return true;
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

}  // namespace

namespace {

struct PixelSize {
  uint32_t width = 0, height = 0;
};

/// `width` × `height` scaled to cover a square of `side` pixels, never enlarged.
PixelSize coverSize(uint32_t width, uint32_t height, uint32_t side) {
  const double scale = std::min(1.0, static_cast<double>(side) / std::min(width, height));
  const auto scaled = [scale](uint32_t length) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(length * scale)));
  };
  return {scaled(width), scaled(height)};
}

/// Whether the sides of what is decoded to cover a square of `side` are within kQMThumbnailMaxSide:
/// the image's, as its headers give them, or a smaller picture of it that its file holds and the
/// decode is made from (a HEIF's thumbnail item, at `file`'s start); a picture over it is refused
/// for that bound into `refusal`, in the driver's shape (picture_refusal.h).
bool sidesWithinCap(const std::optional<platform::ImageMetadata>& metadata, std::FILE* file, uint32_t side,
                    platform::PictureRefusal& refusal) {
  if (!metadata || metadata->width == 0 || metadata->height == 0) return false;
  if (metadata->width <= kQMThumbnailMaxSide && metadata->height <= kQMThumbnailMaxSide) return true;
  const PixelSize cover = coverSize(metadata->width, metadata->height, side);
  if (const auto smaller = platform::smallerPictureCovering(file, cover.width, cover.height)) {
    if (smaller->first <= kQMThumbnailMaxSide && smaller->second <= kQMThumbnailMaxSide) return true;
  }
  refusal = platform::PictureRefusal::overBound(
      platform::RefusedPicture::of(metadata->format, metadata->width, metadata->height),
      ", over the side cap of " + platform::groupedCount(kQMThumbnailMaxSide) + " pixels",
      std::max(metadata->width, metadata->height), kQMThumbnailMaxSide);
  return false;
}

/// The read buffer of a file decoded as it is read.
constexpr size_t kThumbnailReadBufferBytes = 64 * 1024;

/// The thumbnail file at `path` (a real path, checked by the caller) decoded to fill `side`: the
/// image, or null for a file that shows the placeholder; nullopt when the file cannot be read.
///
/// Its headers give its size (checked before any pixel memory is taken), then the image layer
/// decodes the square it shows, the picture's centred square box-filtered to `side` (no larger than
/// its own), turned upright (platform::decodeImageFilling): the layer decides whether the file is
/// read as it decodes or whole, and counts what it holds against kQMThumbnailMaxDecodeBytes. A file refused for a bound
/// (its size, its sides, its pixels or its decoder's memory), and one that is no image or does not
/// decode, is told as one diagnostic line naming it and why; a missing one shows the placeholder.
std::optional<Ref<Image>> readThumbnail(const std::string& path, uint32_t side) {
  const int fd = platform::fs::openReadOnly(path);  // regular files only, never blocking
  if (fd < 0) return std::nullopt;
  // Once read, the bytes are not wanted in the page cache (advice only; errors do not matter).
  (void)platform::fileOps().fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
  std::FILE* file = platform::fs::readStreamOf(fd);
  if (file == nullptr) return std::nullopt;
  std::vector<char> buffer(kThumbnailReadBufferBytes);
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  // A HEIF whose layout is refused (over its bounds of items or tiles, damaged) is refused here.
  platform::PictureRefusal refusal;
  const std::optional<platform::ImageMetadata> metadata =
      platform::readImageMetadata(file, kQMThumbnailMaxDecodeBytes, &refusal);
  Ref<Image> image;
  if (!refusal.refused() && std::fseek(file, 0, SEEK_SET) == 0 && sidesWithinCap(metadata, file, side, refusal)) {
    // The thumbnail is drawn: of a colour profile, only what its conversion reads is kept.
    const platform::DecodeBounds bounds = platform::DecodeBounds::ofProcess(
        kQMThumbnailMaxDecodedPixels, kQMWidgetMemoryBudgetBytes, kQMWidgetResidentBytes, true, kQMThumbnailMaxCodedPixels);
    image = Image::fromDecodedImage(
        platform::decodeImageFilling(platform::EncodedSource{nullptr, 0, file}, side, side, bounds, &refusal), 1);
    // What the decode freed goes back to the system, not beneath the rest of the render (whose
    // heap keeps freed memory: kQMThumbnailMaxDecodeBytes).
    platform::giveBackFreedMemory();
  }
  const bool unreadable = std::ferror(file) != 0;
  if (!image && !unreadable && !refusal.refused()) {
    // Not decoded, its headers giving no size: the decode says why (no image it reads, a file cut
    // short before its size).
    if (std::fseek(file, 0, SEEK_SET) == 0) {
      (void)platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 1, 1,
                                          platform::DecodeBounds::ofProcess(
                                              kQMThumbnailMaxDecodedPixels, kQMWidgetMemoryBudgetBytes,
                                              kQMWidgetResidentBytes, true, kQMThumbnailMaxCodedPixels),
                                          &refusal);
    }
    if (!refusal.refused()) {
      refusal = metadata ? platform::PictureRefusal::withoutSize(metadata->format) : platform::PictureRefusal::noImage();
    }
  }
  std::fclose(file);
  if (unreadable) return std::nullopt;
  if (!image) {
    // A file that is no image this widget reads, or that does not decode, is told too: the
    // placeholder is never drawn in a picture's place without a word.
    platform::reportDiagnostic("thumbnail " + path + " left out: " + refusal.words());
  }
  return image;
}

/// The last thumbnail decoded, by file and side: every presentation of a run shows the same one.
struct ThumbnailCache {
  platform::Mutex mutex;
  std::optional<std::string> key;
  Ref<Image> image;  // null: the file shows the placeholder
};

ThumbnailCache& thumbnailCache() {
  static auto* cache = new ThumbnailCache;
  return *cache;
}

}  // namespace

std::vector<std::string> QMThumbnailAllowedDirectories() {
  std::vector<std::string> directories;
  if (std::optional<std::string> group = foundation::KORUAppGroupIdentifierForHostApp(false)) {
    if (std::optional<std::string> container = platform::Container::containerPathForGroup(*group)) {
      directories.push_back(*container);
    }
  }
  directories.push_back(platform::Container::applicationContainerPath());
  return directories;
}

Ref<Image> QMThumbnailImage(const Ref<platform::URL>& url, const std::vector<std::string>& allowedDirectories,
                            uint32_t pixelSide) {
  if (!url) return nullptr;
  std::optional<std::string> path = platform::filePathOfURL(*url);  // "file" URLs only
  if (!path) return nullptr;
  const std::string real = realPath(*path);
  if (real.empty()) return nullptr;
  const auto inside = [&](const std::string& file) {
    return std::any_of(allowedDirectories.begin(), allowedDirectories.end(),
                       [&](const std::string& directory) { return isInside(file, realPath(directory)); });
  };
  if (!inside(real)) {
    // A link in the container to a device (/dev/zero) shows the placeholder, told as every picture
    // refused is; a link to a file outside it, silently.
    const std::string folder = realPath(std::filesystem::path(*path).parent_path().string());
    platform::PictureRefusal refusal;
    if (!folder.empty() && inside(folder + "/" + std::filesystem::path(*path).filename().string()) &&
        platform::notARegularFile(real, refusal)) {
      platform::reportDiagnostic("thumbnail " + *path + " left out: " + refusal.words());
    }
    return nullptr;
  }
  const std::optional<platform::fs::FileStatus> status = platform::fs::fileStatus(real);
  if (!status) return nullptr;
  pixelSide = std::clamp<uint32_t>(pixelSide, 1, kQMThumbnailMaxSide);
  char identity[96];
  std::snprintf(identity, sizeof identity, "\n%llu\n%.17g\n%u", static_cast<unsigned long long>(status->size),
                status->modificationTime, pixelSide);
  const std::string key = real + identity;
  ThumbnailCache& cache = thumbnailCache();
  platform::MutexLock lock(cache.mutex);
  if (cache.key == key) return cache.image;
  cache.key.reset();
  cache.image = nullptr;
  if (!status->isRegularFile) {
    // A FIFO, a device or a folder in a picture's place shows the placeholder, told once as every
    // refusal is.
    platform::PictureRefusal refusal;
    if (platform::notARegularFile(real, refusal)) {
      platform::reportDiagnostic("thumbnail " + real + " left out: " + refusal.words());
    }
    cache.key = key;
    return nullptr;
  }
  std::optional<Ref<Image>> image = readThumbnail(real, pixelSide);
  if (!image) return nullptr;  // unreadable: tried again at the next request
  cache.image = std::move(*image);
  cache.key = key;
  return cache.image;
}

uint32_t QMThumbnailDrawnPixelSide() {
  const double scale = platform::Screen::mainScreen().scale;
  const double side = std::ceil(trailingSide(ContainerStyle::expanded) * (std::isfinite(scale) && scale > 0 ? scale : 1));
  return static_cast<uint32_t>(std::clamp(side, 1.0, static_cast<double>(kQMThumbnailMaxSide)));
}

void QMThumbnailForgetDecoded() {
  ThumbnailCache& cache = thumbnailCache();
  platform::MutexLock lock(cache.mutex);
  cache.key.reset();
  cache.image = nullptr;
}

double QMThumbnailPlaceholderSide(UploadStatusLiveActivityShareType shareType, ContainerStyle style) {
  const bool compact = style == ContainerStyle::compact;
  if (shareType == UploadStatusLiveActivityShareType::lmrFeedPost) return compact ? 24 : 40;
  return compact ? 14 : 24;
}

namespace {

Ref<Color> rgb255(int red, int green, int blue) { return Color::rgb(red / 255.0, green / 255.0, blue / 255.0, 1); }

}  // namespace

Ref<Color> QMThumbnailPlaceholderDefaultColor(UploadStatusLiveActivityShareType shareType, bool designSwitch,
                                              bool secondSwitch) {
  if (shareType == UploadStatusLiveActivityShareType::lmrFeedPost) {
    return Color::dynamic(designSwitch ? rgb255(12, 16, 20) : rgb255(0, 0, 0),
                          designSwitch ? rgb255(248, 249, 249) : rgb255(250, 250, 250));
  }
  Ref<Color> light = designSwitch ? (secondSwitch ? rgb255(106, 113, 122) : rgb255(111, 118, 128)) : rgb255(115, 115, 115);
  return Color::dynamic(std::move(light), designSwitch ? rgb255(162, 170, 180) : rgb255(168, 168, 168));
}

Ref<Color> QMThumbnailPlaceholderColor(UploadStatusLiveActivityShareType shareType) {
  const bool feedPost = shareType == UploadStatusLiveActivityShareType::lmrFeedPost;
  auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x777B6001);
  if (!records.empty()) {
    const int32_t token = feedPost ? records.front().first : records.front().second;
    if (token != -1) {
      if (auto color = platform::cast<Color>(XPluginsInvokeFunctionIndex<platform::Id()>(token))) return color;
    }
  }
  static const auto makeDefault = [](UploadStatusLiveActivityShareType type) {
    return QMThumbnailPlaceholderDefaultColor(type, widgetsupport::QMDesignIsPrismColorsEnabled(),
                                              widgetsupport::QMDesignIsPrismAXBaseColorsEnabled());
  };
  if (feedPost) {
    static const Ref<Color> feedPostColor = makeDefault(UploadStatusLiveActivityShareType::lmrFeedPost);
    return feedPostColor;
  }
  static const Ref<Color> otherColor = makeDefault(UploadStatusLiveActivityShareType::shortVideos);
  return otherColor;
}

platform::ui::View QMThumbnailPlaceholderView(UploadStatusLiveActivityShareType shareType, ContainerStyle style) {
  using platform::ui::View;
  const bool feedPost = shareType == UploadStatusLiveActivityShareType::lmrFeedPost;
  const double side = QMThumbnailPlaceholderSide(shareType, style);
  return View::image(QMWidgetAssetImage(feedPost ? kQMWidgetAssetProductLogo : kQMWidgetAssetMedia))
      .renderingModeTemplate()
      .resizable()
      .foregroundColor(QMThumbnailPlaceholderColor(shareType))
      .frame(side, side);
}

platform::ui::View QMThumbnailView(const QMUploadStatusLiveActivityAttributes::ContentState& state,
                                   UploadStatusLiveActivityShareType shareType, ContainerStyle style,
                                   const std::vector<std::string>& allowedDirectories) {
  if (Ref<Image> image = QMThumbnailImage(state.thumbnailURL, allowedDirectories, QMThumbnailDrawnPixelSide())) {
    return platform::ui::View::image(std::move(image)).resizable().erased();
  }
  return QMThumbnailPlaceholderView(shareType, style);
}
