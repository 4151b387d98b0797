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
// run's `clearComposition`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codable/codable.h"
#include "platform/core/object.h"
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
  /// new one replaces it.
  static void clearComposition();

  /// Writes `entries` as the composition, replacing the previous file atomically, then removes
  /// the movie copies the new file does not name. Calls `completion` once, before returning:
  /// with null on success; with (kCreateWritePathErrorDomain, 0) when there is no composition
  /// directory; with the encoding or write error otherwise (the previous file then stays).
  static void saveComposition(const LMRSharewellEntries& entries,
                              const std::function<void(const platform::Ref<platform::Error>&)>& completion);

  /// The largest composition file read (platform::fs::readFile): the entries of one share,
  /// texts and file names; a larger file is refused, never read.
  static constexpr uint64_t kMaxCompositionFileBytes = 4 << 20;

  /// The entries of composition file bytes; nullopt with `error` for a document that is not a
  /// composition.
  [[nodiscard]] static std::optional<LMRSharewellEntries> readComposition(std::string_view bytes,
                                                                         platform::Ref<platform::Error>* error = nullptr);
};
