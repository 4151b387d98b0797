// See activity_images.h.
#include "liveactivity/activity_images.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "foundation/host_app_identity.h"
#include "liveactivity/webp_image.h"
#include "platform/core/container.h"
#include "platform/core/file_system.h"
#include "platform/images/image.h"
#include "platform/images/image_metadata.h"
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

/// A decoder's RGBA bitmap in the drawing layout (premultiplied, alpha first, 32-bit little-endian).
Ref<Image> drawableImage(const Ref<platform::DecodedImage>& decoded) {
  if (!decoded) return nullptr;
  const size_t pixels = size_t{decoded->width()} * decoded->height();
  const std::vector<uint8_t>& rgba = decoded->rgba();
  std::vector<uint8_t> bgra(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t alpha = rgba[4 * i + 3];
    bgra[4 * i + 0] = static_cast<uint8_t>((rgba[4 * i + 2] * alpha + 127) / 255);
    bgra[4 * i + 1] = static_cast<uint8_t>((rgba[4 * i + 1] * alpha + 127) / 255);
    bgra[4 * i + 2] = static_cast<uint8_t>((rgba[4 * i + 0] * alpha + 127) / 255);
    bgra[4 * i + 3] = static_cast<uint8_t>(alpha);
  }
  platform::BitmapLayout layout;
  layout.width = decoded->width();
  layout.height = decoded->height();
  layout.bytesPerRow = layout.width * 4;
  return std::make_shared<Image>(layout, std::move(bgra), 1);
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

Ref<Image> QMThumbnailImage(const Ref<platform::URL>& url, const std::vector<std::string>& allowedDirectories) {
  if (!url) return nullptr;
  std::optional<std::string> path = platform::filePathOfURL(*url);  // "file" URLs only
  if (!path) return nullptr;
  const std::string real = realPath(*path);
  if (real.empty()) return nullptr;
  const bool allowed = std::any_of(allowedDirectories.begin(), allowedDirectories.end(),
                                   [&](const std::string& directory) { return isInside(real, realPath(directory)); });
  if (!allowed) return nullptr;
  std::optional<std::string> bytes = platform::fs::readRegularFile(real, kQMThumbnailMaxFileBytes);
  if (!bytes) return nullptr;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
  // The declared size is checked before any pixel memory is taken.
  std::optional<platform::ImageMetadata> metadata = platform::readImageMetadata(data, bytes->size());
  if (!metadata || metadata->width == 0 || metadata->height == 0 || metadata->width > kQMThumbnailMaxSide ||
      metadata->height > kQMThumbnailMaxSide) {
    return nullptr;
  }
  switch (metadata->format) {
    case platform::ImageFormat::PNG: return Image::fromPNGData(data, bytes->size(), 1);
    case platform::ImageFormat::WebP: {
      Ref<Image> image = kv_imageWithWebPData(std::make_shared<platform::Data>(data, bytes->size()), 1);
      // A still image for a still view: an animation shows its first frame.
      if (image && !image->images().empty()) return image->images().front();
      return image;
    }
    case platform::ImageFormat::JPEG: return drawableImage(platform::DecodedImage::imageWithData(platform::Data(data, bytes->size())));
  }
  return nullptr;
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
  if (Ref<Image> image = QMThumbnailImage(state.thumbnailURL, allowedDirectories)) {
    return platform::ui::View::image(std::move(image)).resizable().erased();
  }
  return QMThumbnailPlaceholderView(shareType, style);
}
