// Turning a share's item providers into composition entries: the link and text handlers that
// the flow's own loads complete with, and the media step the flow hands the whole attachment
// list to. The flow is in sharewell_root_view_controller.h, the entries in sharewell_cache.h.
//
// Every handler leaves the group its load entered, whether or not it made an entry. A failed or
// unusable load makes no entry and never stops the others; its reason is noted with the index of
// its attachment, and an attachment that gave no entry at all is named on standard error before
// the save (LMRSharewellEntryList::reportLeftOut).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"
#include "platform/extensions/item_provider.h"
#include "platform/images/image.h"
#include "platform/media/url_asset.h"
#include "share/sharewell_cache.h"
#include "platform/core/mutex.h"

/// The entry list of one run, shared by every completion of the run. Providers complete on
/// queues of the platform's choosing, so appends are serialised here; entries keep the order in
/// which the appends happened. Each entry is encoded as it is appended and kept out of memory
/// (LMRSharewellEncodedEntries), so the run holds one entry at a time whatever the share.
///
/// Each entry and each reason is counted against its attachment: the index of the item provider
/// in the share's attachment list.
class LMRSharewellEntryList {
 public:
  /// Appends the entry made from attachment `attachment`; one that cannot be kept (a full disk)
  /// is left out instead, with its reason.
  void append(platform::Ref<LMRSharewellCacheModel> entry, size_t attachment);
  /// The same for the text entry of `utf8` (valid UTF-8), encoded from the text where it stands.
  void appendText(std::string_view utf8, size_t attachment);
  /// Notes why one load of attachment `attachment` made no entry ("public.image: …").
  void leaveOut(size_t attachment, std::string reason);
  /// saveComposition of the entries appended so far.
  void save(const std::function<void(const platform::Ref<platform::Error>&)>& completion) const;
  [[nodiscard]] size_t count() const;
  /// Attachments 0 to count - 1 that gave no entry, with their reasons joined by "; " (or "no item
  /// of a type Sharewell takes" when no load of theirs started).
  [[nodiscard]] std::vector<std::pair<size_t, std::string>> leftOut(size_t count) const;
  /// Reports each of leftOut(count) as one diagnostic line: "item N left out: REASONS".
  void reportLeftOut(size_t count) const;

 private:
  // Counts an appended entry, or notes why one could not be kept.
  void kept(bool appended, const platform::Ref<platform::Error>& error, size_t attachment) KV_REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  LMRSharewellEncodedEntries entries_ KV_GUARDED_BY(mutex_);
  std::map<size_t, size_t> entriesPerAttachment_ KV_GUARDED_BY(mutex_);
  std::map<size_t, std::vector<std::string>> reasons_ KV_GUARDED_BY(mutex_);
};

/// Completion of a "public.url" load of attachment `attachment`: a URL that is not a file URL
/// becomes a link entry. Only http and https links are kept (the host app's composer opens links
/// in a browser view; a "javascript:" or app-specific scheme is no link to post). The error
/// only names the reason when no URL came. Leaves `group`.
void LMRSharewellHandleURLItem(const platform::Id& item, const platform::Ref<platform::Error>& error, size_t attachment,
                               const std::shared_ptr<LMRSharewellEntryList>& entries,
                               const platform::dispatch::GroupPtr& group);

/// Completion of a "public.plain-text" load: a string becomes a text entry, made valid UTF-8 as
/// it enters (platform::metadataTextAsUTF8), so that no text can keep the composition from being
/// written. Leaves `group`.
void LMRSharewellHandleTextItem(const platform::Id& item, const platform::Ref<platform::Error>& error, size_t attachment,
                                const std::shared_ptr<LMRSharewellEntryList>& entries,
                                const platform::dispatch::GroupPtr& group);

/// The media step: images and movies of `providers` become entries, and `outerGroup` is left
/// once (balancing the enter the flow made before the call) only after every media entry has
/// been handed over. Returns at once.
///
/// Per provider, in order: an item conforming to "public.image" is loaded and processed on the
/// main queue (processImageItem, 1440 × 1440), and its entry made and appended right away (its
/// PNG form encoded into the entry list, the pixels let go before), so one image is held at a
/// time, whatever the number of photos; entries of images stand in the order their processing
/// finished. Then, independently, an item conforming to "public.movie" that loads as a URL
/// becomes a movie asset. When every load has finished (main queue), convertLoadedMedia starts
/// the movies' duration loads, so image entries always come before movie entries.
void loadMediaAttachments(const std::vector<platform::Ref<platform::ItemProvider>>& providers,
                          const platform::dispatch::GroupPtr& outerGroup,
                          const std::shared_ptr<LMRSharewellEntryList>& entries);

// --- The media step's parts (exposed for tests and the benchmark) ---------------------------------

inline constexpr double kLMRSharewellImageTargetSide = 1440.0;
inline constexpr double kLMRSharewellJPEGQuality = 0.8;
inline constexpr double kLMRSharewellMovieLimitSeconds = 300.0;
inline constexpr int32_t kLMRSharewellMovieLimitTimescale = 60000;
// What one image may take of the extension's 120 MB: the file's bytes, the decoder's own memory
// and the bitmap it makes, then the thumbnail and its JPEG round trip, then the PNG form and its
// encoded text. Whatever is over a bound is left out with one line; nothing else is held meanwhile
// (earlier images' entries are encoded out of memory).
/// Shared image files larger than this are refused before they are read.
inline constexpr uint64_t kLMRSharewellMaxImageFileBytes = 32u << 20;
/// What Sharewell can spare for one image: the platform ends a share extension above 120 MB, and
/// Sharewell holds about 6 MB itself while it loads an image (measured in a Release build: the
/// peak of a share of one small photo), which leaves this with some 14 MB of margin.
/// Everything one image's decode holds at once counts against it: the file's bytes (or the
/// shared bytes), the bitmap and the decoder's own memory (a progressive JPEG's coefficients at
/// full size: 70 MB for a 4032 x 3024 4:4:4 photo).
inline constexpr uint64_t kLMRSharewellImageMemoryBytes = 100ull << 20;
/// The decode of an image file for its thumbnail makes a bitmap of at most this many pixels (its
/// DCT scale for a JPEG is the least that covers the thumbnail).
inline constexpr size_t kLMRSharewellMaxDecodePixels = 12'000'000;
/// Image bytes (not a file) are decoded whole up to this many pixels (a JPEG over it scaled down
/// by its DCT): two such bitmaps are held at the JPEG round trip, then one with its PNG form. A
/// larger PNG or WebP is left out.
inline constexpr size_t kLMRSharewellMaxWholeImagePixels = 8'000'000;
/// Movies larger than this are left out before anything is copied: a copy of five minutes of
/// 4K video at a phone's highest rate fits, and a copy of this size ends well within the budget
/// the system gives an extension.
inline constexpr uint64_t kLMRSharewellMaxMovieBytes = 2ull << 30;

/// Called with why the item gave no image ("cannot read /x.jpg: …").
using LMRSharewellImageFailure = std::function<void(const std::string& reason)>;
/// Takes the image over: the receiver may let its pixels go as soon as it has what it needs.
using LMRSharewellImageCompletion =
    std::function<void(platform::Ref<platform::DecodedImage> image, const platform::Ref<platform::Dictionary>& properties)>;

/// Submits processImageItem (1440 × 1440) to the main queue.
void scheduleImageProcessing(const platform::Id& item, const platform::Ref<platform::Error>& error,
                             LMRSharewellImageFailure failure, LMRSharewellImageCompletion completion);

/// Calls exactly one of `failure` (with the reason, naming the file for a file URL) and
/// `completion`, once:
///
///   item                              result
///   none, or an error came with it    failure
///   an image object                   completion(recompressImage(it), no properties)
///   bytes that decode (see            completion(recompressImage(decoded), no properties)
///   kLMRSharewellMaxWholeImagePixels)
///   a file URL of a regular file of   completion(recompressImage(thumbnail), its properties):
///   at most 32 MB that is an image    the thumbnail of image 0, upright, longer side at most
///   decoded within                    LMRSharewellMaximumPixelSize, never enlarged
///   kLMRSharewellMaxDecodePixels
///   anything else                     failure
void processImageItem(const platform::Id& item, const platform::Ref<platform::Error>& error,
                      const LMRSharewellImageFailure& failure, const LMRSharewellImageCompletion& completion,
                      double targetWidth, double targetHeight);

/// The thumbnail bound for an image with `properties` fitted into the target: the longer side of
/// the image's displayed size (pixel size, sides swapped for EXIF orientations 5 to 8; a missing
/// side takes the target's) fitted into target width × target height, in single precision.
[[nodiscard]] double LMRSharewellMaximumPixelSize(const platform::Ref<platform::Dictionary>& properties,
                                                  double targetWidth, double targetHeight);

/// The image encoded as JPEG at quality 0.8 and decoded again; `image` itself when either fails.
[[nodiscard]] platform::Ref<platform::DecodedImage> recompressImage(const platform::Ref<platform::DecodedImage>& image);

/// The loads of one media step, appended from the providers' queues.
struct LMRSharewellMediaLists {
  /// An image as its entry holds it: its PNG form and camera model, made as soon as the image
  /// was processed (the pixels are not kept).
  struct LoadedImage {
    platform::Ref<platform::Data> png;
    std::optional<std::string> tiffModel;
    size_t attachment = 0;
  };
  struct LoadedMovie {
    platform::Ref<platform::URLAsset> asset;
    size_t attachment = 0;
  };
  platform::Mutex mutex;
  std::vector<LoadedMovie> movies KV_GUARDED_BY(mutex);
};

/// What an image's entry holds: its PNG form (null when it has none) and the camera model of its
/// properties' TIFF dictionary, when a string.
[[nodiscard]] LMRSharewellMediaLists::LoadedImage LMRSharewellImageEntryParts(
    const platform::Ref<platform::DecodedImage>& image, const platform::Ref<platform::Dictionary>& properties,
    size_t attachment);

/// On the main queue, once every load has finished (the images' entries made already): one
/// duration load per movie (copyMovieIfShort), then leaves `outerGroup` once.
void convertLoadedMedia(const std::vector<LMRSharewellMediaLists::LoadedMovie>& movies,
                        const platform::dispatch::GroupPtr& outerGroup,
                        const std::shared_ptr<LMRSharewellEntryList>& entries);

/// Completion of one movie's duration load: a movie shorter than 300 s (an unknown duration is not)
/// of at most kLMRSharewellMaxMovieBytes is copied into the Videos directory as
/// "<UPPER-UUID>.<ext>" and becomes a movie entry; leaves `outerGroup` in every case. The
/// extension is the asset URL's when it is 1 to 8 ASCII letters or digits, else empty (the name
/// then ends in "."). A failed copy, or one cut off with its process, leaves no file at all
/// (fs::copyItem). A movie left out is noted against `attachment`.
void copyMovieIfShort(const platform::Ref<platform::URLAsset>& asset, size_t attachment,
                      const platform::dispatch::GroupPtr& outerGroup,
                      const std::shared_ptr<LMRSharewellEntryList>& entries);
