// The activity's images: icons from the extension's own asset catalogue (addressed by 32-bit
// asset ids that a registry plug-in may override), the uploaded item's thumbnail named by the
// content state, and the placeholder shown when there is no usable thumbnail.
//
// The asset catalogue is the folder "Assets" of the extension bundle: "<name>.png", "<name>@2x.png"
// and "<name>@3x.png" per image, template images (alpha masks) drawn by
// scripts/make-widget-assets.py at build time.
//
// The thumbnail is read on the rendering path from a URL the host app puts in the content state,
// so only what cannot hurt is read: a "file" URL whose real path (links resolved) lies inside the
// app group's container or the extension's own container, a regular file, a PNG, JPEG, WebP,
// HEIF, GIF or TIFF or BMP image of at most
// kQMThumbnailMaxSide pixels a side. Anything else (another scheme, a missing or unreadable file,
// text, a larger image) shows the placeholder; a file read and refused (for one of these bounds:
// its size, its sides, its pixels, the memory its decoder would hold; or as no image it reads, or
// one that does not decode) is told as one diagnostic line naming the file and the reason.
//
// Within the widget's memory: the thumbnail is decoded once per process (per file and size) to
// the pixels of the largest square it is drawn in, and that one image serves every presentation.
// The image layer decodes the square it shows (platform::decodeImageFilling: the file read as it
// decodes where its format's decoder reads files, else whole, its bytes then counted): the
// picture's centred square, placed by the picture's own size and centre, box-filtered to the
// square's pixels as its rows come (a JPEG's from its decoder's least 1/8 step covering it, a
// WebP's from libwebp's scaled picture, a HEIF grid's from the tiles the square touches), turned
// upright for the orientation its file names; an animation shows its first frame composed on its
// canvas. What a format needs whole (an
// interlaced PNG's passes, a lossless WebP frame's picture) is refused above
// kQMThumbnailMaxDecodedPixels. What a decode holds at once (the file's bytes when read whole, the
// bitmap, the rows it scales through, the decoder's own memory: platform/images/image.h) is
// bounded by kQMThumbnailMaxDecodeBytes: a progressive JPEG, whose coefficients are held whole whatever
// the scale, is refused above it. A JPEG of too many scans, or a PNG of too many chunks, is
// refused before it takes its time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "liveactivity/progress_ring.h"
#include "liveactivity/upload_status_attributes.h"
#include "platform/app/bundle.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/color.h"
#include "platform/images/decoded_image.h"
#include "platform/objects/object.h"
#include "platform/ui/view.h"

// Asset ids of the widget's asset table.
inline constexpr uint32_t kQMWidgetAssetCircleCheck = 72454047;     // trailing icon, completed states
inline constexpr uint32_t kQMWidgetAssetProductLogo = 1246070468;   // placeholder of lmrFeedPost
inline constexpr uint32_t kQMWidgetAssetCircleX = 1819062440;       // trailing icon, failed
inline constexpr uint32_t kQMWidgetAssetDirect = 1991138795;        // not used by the views
inline constexpr uint32_t kQMWidgetAssetMedia = 2345619953;         // placeholder of other share types
inline constexpr uint32_t kQMWidgetAssetErrorBadge = 2355890263;    // pause badge
inline constexpr uint32_t kQMWidgetAssetErrorOutline = 3690638790;  // trailing icon, pausedOnBackground

struct QMWidgetAsset {
  uint32_t assetId;
  const char* imageName;
};

/// The asset table, sorted by asset id.
extern const std::array<QMWidgetAsset, 7> kQMWidgetAssets;

/// The image name of `assetId` in the table (binary search); null when it is not there.
[[nodiscard]] const char* QMWidgetAssetImageName(uint32_t assetId);

/// The class whose bundle is the extension's own (the Glancewell.appex folder): the folder of the
/// executable this code is linked into, which is the main bundle of the process.
struct __QMWidgetAssetsImageLoaderClass {
  [[nodiscard]] static platform::Ref<platform::Bundle> bundle();
};

/// What the asset override plug-in (socket 193DC30D, first function) returns.
struct QMWidgetAssetOverrideResult {
  platform::Id image;
  platform::Id second;
};
using QMWidgetAssetOverrideFunction = QMWidgetAssetOverrideResult(uint32_t assetId, const platform::Id& traitCollection);

/// `QMWidgetAssetImage`: the plug-in's image when it returns both objects, else the table's image
/// loaded from the extension bundle, named (`qm_imageName`) after its table entry; null for an id
/// outside the table or an image missing from the catalogue. The trait collection (the views
/// pass none) is handed to the plug-in only.
[[nodiscard]] platform::Ref<platform::Image> QMWidgetAssetImage(uint32_t assetId,
                                                               const platform::Id& traitCollection = nullptr);

/// What the asset socket's second function returns; no object and 0 × 0 is the empty result.
struct QMWidgetAssetObjectAndSize {
  platform::Id object;
  double width = 0, height = 0;
};
using QMWidgetAssetSecondFunction = QMWidgetAssetObjectAndSize(uintptr_t, uintptr_t, uintptr_t);

/// Calls the asset socket's second function with the arguments unchanged (this thread's current
/// plug-in index set to its index during the call and restored after it, also when it throws);
/// its result when it holds an object and a size other than 0 × 0, else the empty result.
[[nodiscard]] QMWidgetAssetObjectAndSize QMWidgetAssetSecondFunctionResult(uintptr_t first, uintptr_t second,
                                                                           uintptr_t third);

// Thumbnails.

inline constexpr uint32_t kQMThumbnailMaxSide = 4096;
/// The memory the widget's process has on the phone.
inline constexpr size_t kQMWidgetMemoryBudgetBytes = 30u * 1024 * 1024;
/// The most pixels a thumbnail is decoded at, and the most a picture held whole may have (an
/// interlaced PNG, a lossless WebP frame): a sixth of the budget at 4 bytes a pixel (1.3
/// megapixels, 5 MB), beside the file's bytes when read whole and the process itself.
inline constexpr size_t kQMThumbnailMaxDecodedPixels = kQMWidgetMemoryBudgetBytes / 6 / 4;
/// What the widget's process holds resident itself when a thumbnail's decode begins, in a render of
/// every presentation (a Release build, under gdb at the decode's entry: 14,756 KiB with a small PNG,
/// 14,884 KiB with a HEIC, whose libraries are not mapped yet: the image layer counts them in the
/// HEIF's decode itself, codec_libraries.h). The render's own peak, 22 MB with the placeholder,
/// comes later, once the decode's memory is given back.
inline constexpr uint64_t kQMWidgetResidentBytes = uint64_t{14884} * 1024;
/// What the widget can spare for one thumbnail's decode, by the image layer's one rule
/// (DecodeBounds::spareOfProcess: the budget less the resident memory above less a tenth of the
/// budget; 12.5 MB, of which a HEIF's decode has 10.7 MB beside the libraries it maps): libheif's
/// 2001 x 1333 picture with an 8-bit alpha plane, reckoned at 10.0 MB, was drawn at a peak of 24 to
/// 25 MB, and a 10-bit one (13.5 MB) is refused. The file's bytes,
/// when they are held (a PNG, a WebP or a small JPEG), count against it with the bitmap and the
/// decoder's own memory (a progressive JPEG's coefficients at full size: 5.7 MB for a 1400 x 1400
/// photo), and so do the tags of a JPEG's colour profile that its drawing reads (the rest is never
/// held).
inline constexpr uint64_t kQMThumbnailMaxDecodeBytes =
    platform::DecodeBounds::spareOfProcess(kQMWidgetMemoryBudgetBytes, kQMWidgetResidentBytes);
/// The most pixels a thumbnail's decoder may decode, whatever the square it covers (a HEIF's
/// pictures, a grid's tiles each counted: DecodeBounds::maxCodedPixels): a picture of
/// kQMThumbnailMaxSide a side in whole tiles of 512, some 2.9 CPU-s of a Release decode at its
/// worst (noise: 0.177 CPU-s a megapixel on a machine printing 24.1 CPU-s a reference compile,
/// scripts/machine-speed.sh; less without the in-loop filters a thumbnail leaves out); a grid
/// whose tiles share their bytes is held to it as any other.
inline constexpr uint64_t kQMThumbnailMaxCodedPixels = uint64_t{kQMThumbnailMaxSide} * kQMThumbnailMaxSide;

/// The directories whose files a thumbnail may come from: the app group's container and the
/// extension's own container (both with links resolved).
[[nodiscard]] std::vector<std::string> QMThumbnailAllowedDirectories();

/// The thumbnail at `url`, read under the rules above: its picture's centred square scaled to
/// `pixelSide` pixels (never enlarged), as an image of scale 1; null when there is none to show. The result is
/// kept for the process by the file (real path, size, modification time) and the side.
[[nodiscard]] platform::Ref<platform::Image> QMThumbnailImage(const platform::Ref<platform::URL>& url,
                                                              const std::vector<std::string>& allowedDirectories,
                                                              uint32_t pixelSide);
/// The side in pixels of the largest square a thumbnail is drawn in: the expanded style's 40
/// points at the main screen's scale (`platform::Screen`).
[[nodiscard]] uint32_t QMThumbnailDrawnPixelSide();
/// Forgets the kept thumbnail, so the next request reads and decodes again (benchmarks, tests).
void QMThumbnailForgetDecoded();

/// The placeholder's square side: 24 compact and 40 expanded for lmrFeedPost, else 14 and 24.
[[nodiscard]] double QMThumbnailPlaceholderSide(UploadStatusLiveActivityShareType shareType, ContainerStyle style);

/// The placeholder colour for a share type without its token plug-in: the light and dark values
/// chosen by the design switch and the second switch.
[[nodiscard]] platform::Ref<platform::Color> QMThumbnailPlaceholderDefaultColor(UploadStatusLiveActivityShareType shareType,
                                                                                bool designSwitch, bool secondSwitch);
/// The placeholder colour: the colour-token plug-in's (socket 777B6001: the lmrFeedPost token
/// first, the other share types' second), else the default as a dynamic colour made once per
/// process (the switches count as they were at its first use).
[[nodiscard]] platform::Ref<platform::Color> QMThumbnailPlaceholderColor(UploadStatusLiveActivityShareType shareType);

/// The placeholder: the product logo (lmrFeedPost) or the media icon, template, resizable and
/// tinted with the placeholder colour, framed square (centred) to its side.
[[nodiscard]] platform::ui::View QMThumbnailPlaceholderView(UploadStatusLiveActivityShareType shareType,
                                                           ContainerStyle style);

/// The thumbnail view: the content state's thumbnail (at QMThumbnailDrawnPixelSide), resizable and
/// type-erased (the container frames and clips it), else the placeholder.
[[nodiscard]] platform::ui::View QMThumbnailView(const QMUploadStatusLiveActivityAttributes::ContentState& state,
                                                UploadStatusLiveActivityShareType shareType, ContainerStyle style,
                                                const std::vector<std::string>& allowedDirectories);
