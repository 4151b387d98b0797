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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"
#include "platform/extensions/item_provider.h"
#include "platform/formats/image_signature.h"
#include "platform/images/image.h"
#include "platform/images/image_source.h"
#include "platform/media/url_asset.h"
#include "share/sharewell_cache.h"

/// The entry list of one run, shared by every completion of the run. Providers complete on
/// queues of the platform's choosing and images are made on several threads at once, so appends
/// are serialised here. Each entry is encoded as it is appended and kept out of memory
/// (LMRSharewellEncodedEntries), so the run holds no more than the entries being made.
///
/// Each entry and each reason is counted against its attachment: the index of the item provider
/// in the share's attachment list. The composition lists links and texts, then images, then
/// movies, each kind in the share's order (by attachment), whatever order they finished in.
///
/// The run ends once: when every load has ended (the flow saves and hands off), or when the
/// extension's time runs out first (what has finished is saved, every other attachment named).
/// Whichever comes first claims the end; the other does nothing.
class LMRSharewellEntryList {
 public:
  /// A load of attachment `attachment` has started, or has ended (with an entry or without): an
  /// attachment with a load still under way when the time runs out is named as unfinished.
  void loadStarted(size_t attachment);
  void loadEnded(size_t attachment);
  /// The load of `attachment` waits for its turn to be made (an image handed to the image
  /// workers), or is being made now: one that waits when the time runs out was never started, and
  /// is named with why it waited instead (leftOut).
  void loadWaiting(size_t attachment);
  void loadRunning(size_t attachment);
  /// Claims the end of the run; false when it was claimed already.
  bool claimEnd();
  /// Whether the end has been claimed: work not yet started is of no more use.
  [[nodiscard]] bool endClaimed() const;
  /// The claimed end has been handled (its save made, or not); wakes waitForEnd.
  void markEnded();
  /// Waits until markEnded. A dispatch wait (a group's): a pool thread waiting here counts as
  /// blocked, so that the share's other work is not left behind it when no thread can be added.
  void waitForEnd() const;
  /// The end when the extension's time runs out, when nothing has claimed it yet: attachments
  /// 0 to count - 1 that gave no entry are named (reportLeftOut), and the entries there are are
  /// saved; with none, the composition in place stays. Then markEnded.
  void endForExpiry(size_t count);

  /// Appends the entry made from attachment `attachment`; one that cannot be kept (a full disk)
  /// is left out instead, with its reason, and one that comes after the end was claimed is not
  /// kept either (its attachment was named then). False when the entry was not kept.
  bool append(platform::Ref<LMRSharewellCacheModel> entry, size_t attachment);
  /// The same for the text entry of `utf8` (valid UTF-8), encoded from the text where it stands.
  bool appendText(std::string_view utf8, size_t attachment);
  /// Notes why one load of attachment `attachment` made no entry ("public.image: …").
  void leaveOut(size_t attachment, std::string reason);
  /// saveComposition of the entries appended so far.
  void save(const std::function<void(const platform::Ref<platform::Error>&)>& completion) const;
  [[nodiscard]] size_t count() const;
  /// Attachments 0 to count - 1 that gave no entry, with their reasons joined by "; " (or "no item
  /// of a type Sharewell takes" when no load of theirs started); one with a load still under way
  /// ends with "not finished when the share's time ran out", but one still waiting for its turn
  /// (loadWaiting), which was never started: "not made: no thread could be started for it (a
  /// limit on the process's threads)" once the system has refused the dispatch pool a thread (the
  /// work then taken one job after another by the threads there are), else "not started before
  /// the share's end: waiting for its turn behind the images before it".
  [[nodiscard]] std::vector<std::pair<size_t, std::string>> leftOut(size_t count) const;
  /// Reports each of leftOut(count) as one diagnostic line: "item N left out: REASONS".
  void reportLeftOut(size_t count) const;

 private:
  // Counts an appended entry, or notes why one could not be kept; returns `appended`.
  bool kept(bool appended, const platform::Ref<platform::Error>& error, size_t attachment) KV_REQUIRES(mutex_);
  [[nodiscard]] std::vector<std::pair<size_t, std::string>> leftOutLocked(size_t count) const KV_REQUIRES(mutex_);
  static void report(const std::vector<std::pair<size_t, std::string>>& named);

  mutable platform::Mutex mutex_;
  // Entered until markEnded.
  const platform::dispatch::GroupPtr running_ = [] {
    platform::dispatch::GroupPtr group = platform::dispatch::Group::create();
    group->enter();
    return group;
  }();
  LMRSharewellEncodedEntries entries_ KV_GUARDED_BY(mutex_);
  std::map<size_t, size_t> entriesPerAttachment_ KV_GUARDED_BY(mutex_);
  std::map<size_t, std::vector<std::string>> reasons_ KV_GUARDED_BY(mutex_);
  std::map<size_t, size_t> loadsUnderWay_ KV_GUARDED_BY(mutex_);
  std::map<size_t, size_t> loadsWaiting_ KV_GUARDED_BY(mutex_);
  bool endClaimed_ KV_GUARDED_BY(mutex_) = false;
  bool ended_ KV_GUARDED_BY(mutex_) = false;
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
/// Per provider, in order: an item conforming to "public.image" is loaded and processed by the
/// run's image workers (LMRSharewellImageWorkers: several images at once, within what Sharewell
/// can spare for images), and its entry made and appended right away on the worker (its PNG form
/// encoded into the entry list, the pixels let go before), so no more images are held than are
/// being made, whatever the number of photos; image entries stand in the share's order. Then,
/// independently, an item conforming to "public.movie" that loads as a URL becomes a movie
/// asset. When every load has finished (main queue), convertLoadedMedia starts the movies'
/// duration loads; movie entries come after image entries.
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
/// What Sharewell can spare for images (one made alone, or the images made at once together: their
/// reckoned needs, LMRSharewellImageWorkers): the platform ends a share extension above 120 MB, and
/// Sharewell holds about 6 MB itself while it loads an image (measured in a Release build: the
/// peak of a share of one small photo), which leaves this with some 14 MB of margin.
/// Everything one image's decode holds at once counts against it: the file's bytes (or the
/// shared bytes), the bitmap and the decoder's own memory (a progressive JPEG's coefficients at
/// full size: 70 MB for a 4032 x 3024 4:4:4 photo).
inline constexpr uint64_t kLMRSharewellImageMemoryBytes = 100ull << 20;
/// The decode of an image file for its thumbnail makes a bitmap of at most this many pixels (its
/// DCT scale for a JPEG is the least that covers the thumbnail).
inline constexpr size_t kLMRSharewellMaxDecodePixels = 12'000'000;
/// The most pixels an image's decoder may decode to make it (DecodeBounds::maxCodedPixels: a HEIF's
/// pictures, a grid's tiles each counted), whatever its thumbnail's size: a phone's 48-megapixel
/// photo as the phone writes it (8064 x 6048 in 16 x 12 tiles of 512: 8192 x 6144 coded), some
/// 9 CPU-s at the worst measured, within the share's time.
inline constexpr uint64_t kLMRSharewellMaxCodedPixels = uint64_t{8192} * 6144;
/// Image bytes (not a file) are decoded whole up to this many pixels (a JPEG over it scaled down
/// by its DCT): such a bitmap and its JPEG form are held at the JPEG round trip, then the PNG
/// writer's rows and its PNG form. A larger PNG or WebP is left out.
inline constexpr size_t kLMRSharewellMaxWholeImagePixels = 8'000'000;
/// Movies larger than this are left out before anything is copied: a copy of five minutes of
/// 4K video at a phone's highest rate fits, and a copy of this size ends well within the budget
/// the system gives an extension.
inline constexpr uint64_t kLMRSharewellMaxMovieBytes = 2ull << 30;

/// The least an image is reckoned to need, as thumbnails of its size: its thumbnail and its JPEG
/// form, then the PNG writer's filtered rows and what it deflates them into (the JPEG form decoded
/// straight into those rows, each about three quarters of the thumbnail), then its PNG form and
/// that form's encoded text (a noisy photo's PNG form is about its bitmap's size, its text a third
/// more).
inline constexpr uint64_t kLMRSharewellThumbnailsAfterDecode = 3;
/// The largest thumbnail: 1440 x 1440 RGBA.
inline constexpr uint64_t kLMRSharewellThumbnailBytes = uint64_t{1440} * 1440 * 4;

/// An image item as it is admitted and made: the item, and for a file URL the image source opened
/// on the file, once: the one source whose headers reckon the image's need
/// (LMRSharewellImageNeedBytes), whose figure the workers admit it by and whose picture the job
/// decodes (processImageItem), however often the job is run. A file that is left out before it is
/// decoded (over the share's cap, not a regular file, no image) has instead its path and the line
/// that leaves it out.
struct LMRSharewellImageItem {
  platform::Id item;
  platform::Ref<platform::ImageSource> source;
  std::string path;
  std::optional<std::string> refused;
};

/// `item` made ready (LMRSharewellImageItem): a file URL's file checked and its source opened,
/// without waiting (a FIFO in a picture's place is refused, never read); any other item as it is.
[[nodiscard]] LMRSharewellImageItem LMRSharewellOpenImageItem(const platform::Id& item);

/// What the image `item` is reckoned to need while it is made, against what
/// LMRSharewellImageWorkers can spare, from its headers before any pixel is decoded: the platform's
/// one reckoning of its decode (platform::reckonDecodeBytes: a file's thumbnail as its image source
/// makes it, the file read as its decoder asks; image bytes decoded whole, beside the bytes), or,
/// once it is decoded, its thumbnail (kLMRSharewellThumbnailsAfterDecode of it), whichever is
/// more; at most kLMRSharewellImageMemoryBytes. An item whose decode is not reckoned (no image, a
/// damaged or unread header, over a bound) needs the least, kLMRSharewellThumbnailsAfterDecode
/// thumbnails of its size or the largest: its decode refuses it.
[[nodiscard]] uint64_t LMRSharewellImageNeedBytes(const LMRSharewellImageItem& image);
/// The same of `item` opened for it alone (LMRSharewellOpenImageItem).
[[nodiscard]] uint64_t LMRSharewellImageNeedBytes(const platform::Id& item);

/// The image workers of one run: images are made on pool threads, at most as many at once as the
/// workers given, each admitted by its reckoned need against what is left of
/// kLMRSharewellImageMemoryBytes (the needs of the images made at once never add up past it), in
/// the order they were submitted, but that one whose need does not fit yet is passed by those
/// behind it that fit (a share's images are all submitted at its start, so each has its turn once
/// those behind it have had theirs). Thread-safe.
class LMRSharewellImageWorkers : public std::enable_shared_from_this<LMRSharewellImageWorkers> {
 public:
  /// A job is called once, on a pool thread, with the memory its image may take (its need), or 0
  /// when its image is no longer wanted as it starts (it then only gives up).
  using Job = std::function<void(uint64_t memoryBytes)>;

  /// `workers` at once (at least 1); `wanted` answers, as each job starts, whether images are still
  /// wanted (none: always).
  [[nodiscard]] static std::shared_ptr<LMRSharewellImageWorkers> make(size_t workers = defaultCount(),
                                                                      std::function<bool()> wanted = {});
  /// The processors this process may run on, at least 1.
  [[nodiscard]] static size_t defaultCount();

  /// Runs `job` once a worker is free and `needBytes` (at most kLMRSharewellImageMemoryBytes: all of
  /// it runs the job alone) fit in what the jobs running leave, after the jobs submitted before that
  /// fit;
  /// `again`: before every job waiting (a job made again with more, its turn already had).
  void submit(Job job, uint64_t needBytes, bool again = false);

  /// Called by a running job, on its own thread: from now on it holds at most `bytes` of its need
  /// (an image decoded, only its thumbnail's steps left), and the rest is given back, once the
  /// process has handed its freed memory back to the system, for the jobs waiting. More than it
  /// holds, or a call from no job's thread, changes nothing.
  static void holdOnly(uint64_t bytes);

  LMRSharewellImageWorkers(size_t workers, std::function<bool()> wanted)
      : workers_(workers == 0 ? 1 : workers), wanted_(std::move(wanted)) {}

 private:
  struct Waiting {
    Job job;
    uint64_t needBytes;
  };
  /// A job running: what it holds of its need now (holdOnly).
  struct Running {
    LMRSharewellImageWorkers* workers;
    uint64_t holding;
  };
  /// The job running on this thread, while it runs.
  static thread_local Running* running;
  // Starts what may start now.
  void pump();

  const size_t workers_;
  const std::function<bool()> wanted_;
  platform::Mutex mutex_;
  std::deque<Waiting> waiting_ KV_GUARDED_BY(mutex_);
  size_t running_ KV_GUARDED_BY(mutex_) = 0;
  uint64_t heldBytes_ KV_GUARDED_BY(mutex_) = 0;
};

/// Called with why the item gave no image ("cannot read /x.jpg: …").
using LMRSharewellImageFailure = std::function<void(const std::string& reason)>;
/// Takes the image over: the receiver may let its pixels go as soon as it has what it needs.
using LMRSharewellImageCompletion =
    std::function<void(platform::Ref<platform::DecodedImage> image, const platform::Ref<platform::Dictionary>& properties)>;

/// Submits processImageItem (1440 × 1440) to `workers` with the need LMRSharewellImageNeedBytes
/// gives it, the item opened once (LMRSharewellOpenImageItem): the source that reckons its need is
/// the one its job decodes (a file's headers read as its decoder reads them, without waiting). An image whose
/// decode is refused for its memory bound within its need (and needs no more than all of it) is
/// submitted again once, alone, with all of kLMRSharewellImageMemoryBytes; `failure` is called when it is refused so (or otherwise, or the
/// workers were stopped first).
/// `started` (when given) is called on the worker as the image's job starts with memory, before
/// the image is made.
void scheduleImageProcessing(const std::shared_ptr<LMRSharewellImageWorkers>& workers, const platform::Id& item,
                             const platform::Ref<platform::Error>& error, LMRSharewellImageFailure failure,
                             LMRSharewellImageCompletion completion, std::function<void()> started = {});

/// Calls exactly one of `failure` (with the reason, naming the file for a file URL) and
/// `completion`, once:
///
///   item                              result
///   none, or an error came with it    failure
///   an image object                   completion(it, no properties)
///   bytes that decode (see            completion(decoded, no properties)
///   kLMRSharewellMaxWholeImagePixels)
///   a file URL of a regular file of   completion(thumbnail, its properties):
///   at most 32 MB that is an image    the thumbnail of image 0, upright, longer side at most
///   decoded within                    LMRSharewellMaximumPixelSize, never enlarged
///   kLMRSharewellMaxDecodePixels
///   anything else                     failure
///
/// The receiver makes the image's entry with LMRSharewellImageEntryParts (its JPEG round trip).
/// The decode holds at most `memoryBytes` (the file's or the bytes' size included); when it is
/// refused for that memory bound, and needs no more than kLMRSharewellImageMemoryBytes where its
/// refusal says, `refusedForMemory` (when given) is set before the failure is called (a bound of
/// pixels, work or a count of the file's layout, which more memory does not move, sets nothing).
/// Once image bytes or a file are decoded (the decoder let go), `decoded` (when given) is called
/// with what the item holds from then on, before the completion: the shared bytes, and
/// kLMRSharewellThumbnailsAfterDecode of the image decoded; and a file's decoder that lets go of
/// what it held to make its picture before scaling it (DecodePeakWatch) has it called before, with
/// `memoryBytes` less what it let go (at least the largest thumbnail's steps).
void processImageItem(const LMRSharewellImageItem& image, const platform::Ref<platform::Error>& error,
                      const LMRSharewellImageFailure& failure, const LMRSharewellImageCompletion& completion,
                      double targetWidth, double targetHeight, uint64_t memoryBytes = kLMRSharewellImageMemoryBytes,
                      bool* refusedForMemory = nullptr, const std::function<void(uint64_t heldBytes)>& decoded = {});
/// The same of `item` opened for it alone (LMRSharewellOpenImageItem).
void processImageItem(const platform::Id& item, const platform::Ref<platform::Error>& error,
                      const LMRSharewellImageFailure& failure, const LMRSharewellImageCompletion& completion,
                      double targetWidth, double targetHeight, uint64_t memoryBytes = kLMRSharewellImageMemoryBytes,
                      bool* refusedForMemory = nullptr, const std::function<void(uint64_t heldBytes)>& decoded = {});

/// The thumbnail bound for an image with `properties` fitted into the target: the longer side of
/// the image's displayed size (pixel size, sides swapped for EXIF orientations 5 to 8; a missing
/// side takes the target's) fitted into target width × target height, in single precision.
[[nodiscard]] double LMRSharewellMaximumPixelSize(const platform::Ref<platform::Dictionary>& properties,
                                                  double targetWidth, double targetHeight);

/// The image encoded as JPEG at quality 0.8 and decoded again; `image` itself when either fails.
/// The JPEG step is given the picture premultiplied (LMRSharewellPremultiplied), as a bitmap is
/// held on the platform: its transparency flattened onto black, at whatever size it is stored.
[[nodiscard]] platform::Ref<platform::DecodedImage> recompressImage(const platform::Ref<platform::DecodedImage>& image);

/// `image` with each colour times its alpha (rounded), alpha kept: a clear pixel black, a faint one
/// faint, whatever colour its straight form keeps under it; `image` itself when it is opaque.
[[nodiscard]] platform::Ref<platform::DecodedImage> LMRSharewellPremultiplied(
    const platform::Ref<platform::DecodedImage>& image);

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

/// What an image's entry holds: the PNG form of its JPEG round trip (recompressImage's picture; the
/// JPEG form decoded straight into the PNG writer's rows, no second bitmap made, and `image` let go
/// once its JPEG form is made, where nothing else holds it; the image itself when it cannot be
/// encoded as JPEG; null when it has no PNG form) and the camera model of its properties' TIFF
/// dictionary, when a string.
[[nodiscard]] LMRSharewellMediaLists::LoadedImage LMRSharewellImageEntryParts(
    platform::Ref<platform::DecodedImage> image, const platform::Ref<platform::Dictionary>& properties,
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
