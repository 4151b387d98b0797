// The composition cache: the one JSON file ("saved_composition") that Sharewell leaves for the
// host app, and the directory of movie copies its entries point to, in the "app" group's
// container. Attachment loading is in sharewell_attachments.h, the flow in
// sharewell_root_view_controller.h.
//
// Layout below the group container (an external interface: the host app reads it):
//
//   Library/Caches/SharewellComposition/                      created on demand
//   Library/Caches/SharewellComposition/saved_composition     the JSON composition
//   Library/Caches/SharewellComposition/Videos/UUID.ext       one copy per movie entry
//
// File format: one UTF-8 JSON array of objects, one per entry in list order ("[]" when empty).
// Keys "imageData" (padded standard Base64), "videoUrl" and "url" (absolute strings), "text" and
// "tiffModel" (strings), each written only when present; compact, "/" written as "\/", key order
// not significant. Readers take every key as optional, ignore other keys, and reject the whole
// document when a present key has the wrong type.
//
// Crash and failure rule: the file is replaced atomically (temporary file in the same folder,
// fsync, rename, fsync of the folder), so a reader always finds the previous composition or the
// new one, whole. Movie copies that the file in place does not name are removed only after the
// new file is in place; a killed run's temporary files and stray copies are removed by the next
// run's `clearComposition` (stray copies by its save instead when the file in place is not read
// there: it may name every copy).
//
// Shares of one container may run at once. Each holds its movie copies (a lock on each) from their
// making until it ends, and no share removes a copy another holds; the save (the file replaced and
// the copies weighed) and the clean-up each run as one step under the composition directory's
// lock. So the file in place never names a copy that is gone, and each share's save leaves a whole
// composition: the last one saved is in place. The file is written in pieces as it is encoded, and the entries
// of a run wait in a scratch file without a name (LMRSharewellEncodedEntries): neither is ever
// whole in memory, and nothing of the scratch file outlives the process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codable/codable.h"
#include "platform/files/file_system.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

/// One entry of the composition. Immutable; exactly one kind of fields is set per entry (link:
/// `url`; text: `text`; image: `imageData` and maybe `tiffModel`; movie: `videoUrl`). There is no
/// constructor without values.
class LMRSharewellCacheModel final : public platform::Object, public platform::Encodable {
 public:
  LMRSharewellCacheModel(platform::Ref<platform::Data> imageData, platform::Ref<platform::URL> videoUrl,
                         platform::Ref<platform::URL> url, std::optional<std::string> text,
                         std::optional<std::string> tiffModel = std::nullopt)
      : imageData_(std::move(imageData)), videoUrl_(std::move(videoUrl)), url_(std::move(url)),
        text_(std::move(text)), tiffModel_(std::move(tiffModel)) {}

  [[nodiscard]] static platform::Ref<LMRSharewellCacheModel> link(platform::Ref<platform::URL> url);
  [[nodiscard]] static platform::Ref<LMRSharewellCacheModel> text(std::string text);
  [[nodiscard]] static platform::Ref<LMRSharewellCacheModel> image(platform::Ref<platform::Data> png,
                                                                   std::optional<std::string> tiffModel);
  [[nodiscard]] static platform::Ref<LMRSharewellCacheModel> movie(platform::Ref<platform::URL> copy);

  [[nodiscard]] const platform::Ref<platform::Data>& imageData() const { return imageData_; }
  [[nodiscard]] const platform::Ref<platform::URL>& videoUrl() const { return videoUrl_; }
  [[nodiscard]] const platform::Ref<platform::URL>& url() const { return url_; }
  [[nodiscard]] const std::optional<std::string>& text() const { return text_; }
  [[nodiscard]] const std::optional<std::string>& tiffModel() const { return tiffModel_; }

  void encode(platform::KeyedEncoder& encoder) const override;
  /// Throws platform::DecodingError (see platform/codable/codable.h).
  [[nodiscard]] static platform::Ref<LMRSharewellCacheModel> decode(const platform::KeyedDecoder& decoder);

  [[nodiscard]] std::string className() const override { return "LMRSharewellCacheModel"; }
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;

 private:
  platform::Ref<platform::Data> imageData_;
  platform::Ref<platform::URL> videoUrl_;
  platform::Ref<platform::URL> url_;
  std::optional<std::string> text_;
  std::optional<std::string> tiffModel_;
};

using LMRSharewellEntries = std::vector<platform::Ref<LMRSharewellCacheModel>>;

/// Entries encoded one at a time as they are made (each one's JSON object, as saveComposition
/// writes it) and kept in a scratch file without a name in the composition directory instead of
/// in memory: a share of many photos or a long text holds no more than the entry being added, and
/// a killed run leaves nothing of them. Without a composition directory (no container) the
/// objects stay in memory; the save then fails as it does for any entry list. Not thread-safe:
/// the flow's entry list serialises its appends.
///
/// Each entry is kept with its place: the array lists the entries by place, those of one place in
/// the order they were appended. So entries made at once, finishing in any order, are written in
/// the order they were given (the share's); every entry appended with the default place keeps its
/// order of appending.
class LMRSharewellEncodedEntries {
 public:
  /// Encodes `entry` and keeps its object at `place`; false with `error` (the entry is then not
  /// in the list) when it cannot be encoded or the scratch file takes it not (a full disk).
  bool append(const LMRSharewellCacheModel& entry, platform::Ref<platform::Error>* error = nullptr,
              uint64_t place = 0);
  /// The same for a text entry of `utf8` (valid UTF-8; false with `error` otherwise): its object
  /// is encoded and kept a piece at a time, so a long text is never held a second time.
  bool appendText(std::string_view utf8, platform::Ref<platform::Error>* error = nullptr, uint64_t place = 0);
  [[nodiscard]] size_t count() const { return kept_.size(); }
  /// The movie copies the entries name ("videoUrl").
  [[nodiscard]] const std::vector<platform::Ref<platform::URL>>& videoUrls() const { return videoUrls_; }
  /// The composition of the entries ("[" objects by place joined by "," "]") handed to `sink` in
  /// pieces; false when the sink refuses one or the scratch file cannot be read back.
  [[nodiscard]] bool writeArray(const platform::fs::ByteSink& sink) const;

 private:
  // Where one kept object is: its bytes in the scratch file (or in memory) and its place.
  struct Kept {
    uint64_t place;
    uint64_t offset;
    uint64_t length;
  };
  // Keeps one entry's object at `place`, handed over by `produce` in pieces (the scratch file
  // opened on the first); false when a piece cannot be kept.
  bool keep(const std::function<bool(const platform::fs::ByteSink& sink)>& produce, uint64_t place,
            platform::Ref<platform::Error>* error);

  platform::fs::PieceFile scratch_;
  std::string scratchDirectory_;  // where the scratch file is, for the reports
  bool scratchTried_ = false;
  std::string inMemory_;  // the objects, when no scratch file could be had
  uint64_t bytes_ = 0;    // of objects so far
  std::vector<Kept> kept_;
  std::vector<platform::Ref<platform::URL>> videoUrls_;
};

/// The cache's operations; all static. Directory operations create their directory (creation
/// errors are ignored: a later write reports them) and answer the path of the directory or file
/// (the path of the platform's file URL), or nullopt when the "app" group or its container cannot
/// be had.
class LMRSharewellCache {
 public:
  static constexpr const char* kCreateWritePathErrorDomain = "com.lumora.sharewellCache.createWritePath";
  static constexpr const char* kDirectoryName = "SharewellComposition";
  static constexpr const char* kFileName = "saved_composition";
  static constexpr const char* kVideosDirectoryName = "Videos";

  [[nodiscard]] static std::optional<std::string> compositionDirectoryURL();
  [[nodiscard]] static std::optional<std::string> compositionFileURL();
  [[nodiscard]] static std::optional<std::string> videosDirectoryURL();

  /// At the start of a run: removes what a killed run left (temporary files of the composition
  /// file, movie copies that the file in place does not name). The file in place stays until the
  /// new one replaces it. A file in place that is not read (larger than kMaxCompositionFileBytes,
  /// not a regular file, not a composition) keeps every copy: it may name them.
  static void clearComposition();

  /// Writes `entries` as the composition, replacing the previous file atomically, then removes
  /// the movie copies the new file does not name. Calls `completion` once, before returning:
  /// with null on success; with (kCreateWritePathErrorDomain, 0) when there is no composition
  /// directory; with the encoding or write error otherwise (the previous file then stays).
  /// The file is written as it is encoded, one entry at a time: it is never whole in memory.
  static void saveComposition(const LMRSharewellEntries& entries,
                              const std::function<void(const platform::Ref<platform::Error>&)>& completion);
  /// The same for entries encoded as they were made (the share flow's).
  static void saveComposition(const LMRSharewellEncodedEntries& entries,
                              const std::function<void(const platform::Ref<platform::Error>&)>& completion);

  /// Copies the movie `source` to `copy` (in the Videos directory) as copyItem does, the directory
  /// held for this share (one shared lock for all its copies) from before the copy has its name
  /// until a saved composition names it or it is gone, so that no other share at work in the same
  /// container removes it before this one's save names it. False with `error` when the copy cannot
  /// be made (nothing is left then).
  [[nodiscard]] static bool makeMovieCopy(const std::string& source, const std::string& copy,
                                          platform::Ref<platform::Error>* error = nullptr);

  /// The largest composition that another run left which is read (by clearComposition, for the
  /// movie copies it names); a larger one is not read. Images make a composition larger than
  /// this (three camera photos do): what a run writes is never held to it.
  static constexpr uint64_t kMaxCompositionFileBytes = 4 << 20;

  /// The entries of composition file bytes; nullopt with `error` for a document that is not a
  /// composition.
  [[nodiscard]] static std::optional<LMRSharewellEntries> readComposition(std::string_view bytes,
                                                                         platform::Ref<platform::Error>* error = nullptr);

  /// How many entries the composition file at `path` holds, read in pieces of a megabyte, so a
  /// file of any size is counted within that memory: the top-level array's objects, with the
  /// document's structure checked (strings, nesting, separators, nothing after the array) but not
  /// each entry's values. Nullopt with `error` for a file that cannot be read (a final link is
  /// refused) or is no array of objects.
  [[nodiscard]] static std::optional<size_t> countCompositionEntries(const std::string& path,
                                                                     platform::Ref<platform::Error>* error = nullptr);
};
