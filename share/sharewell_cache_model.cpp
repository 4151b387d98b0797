// Composition entries and their JSON form (see sharewell_cache.h for the format). Kept apart from
// the files so that the reader can be fuzzed without the container.
#include "share/sharewell_cache.h"

using platform::Ref;

namespace {

// encode and decode share these spellings, and the host app reads them from the file. Since an
// absent key is no error, a renamed one would silently drop that field from compositions already
// on disk.
constexpr const char* kImageDataKey = "imageData";
constexpr const char* kVideoUrlKey = "videoUrl";
constexpr const char* kUrlKey = "url";
constexpr const char* kTextKey = "text";
constexpr const char* kTiffModelKey = "tiffModel";

// The pointer test comes first, so two nulls are equal, and a null beside an object is unequal
// without being dereferenced.
template <class T>
bool sameObject(const Ref<T>& a, const Ref<T>& b) {
  return a == b || (a && b && a->isEqual(*b));
}

}  // namespace

// --- Entries -------------------------------------------------------------------------------------

Ref<LMRSharewellCacheModel> LMRSharewellCacheModel::link(Ref<platform::URL> url) {
  return std::make_shared<LMRSharewellCacheModel>(nullptr, nullptr, std::move(url), std::nullopt);
}

Ref<LMRSharewellCacheModel> LMRSharewellCacheModel::text(std::string text) {
  return std::make_shared<LMRSharewellCacheModel>(nullptr, nullptr, nullptr, std::move(text));
}

Ref<LMRSharewellCacheModel> LMRSharewellCacheModel::image(Ref<platform::Data> png, std::optional<std::string> tiffModel) {
  return std::make_shared<LMRSharewellCacheModel>(std::move(png), nullptr, nullptr, std::nullopt, std::move(tiffModel));
}

Ref<LMRSharewellCacheModel> LMRSharewellCacheModel::movie(Ref<platform::URL> copy) {
  // The constructor takes two URLs side by side, videoUrl before url; swapped, they would still
  // compile and turn a movie into a link.
  return std::make_shared<LMRSharewellCacheModel>(nullptr, std::move(copy), nullptr, std::nullopt);
}

void LMRSharewellCacheModel::encode(platform::KeyedEncoder& encoder) const {
  encoder.encodeIfPresent(kImageDataKey, imageData_);
  encoder.encodeIfPresent(kVideoUrlKey, videoUrl_);
  encoder.encodeIfPresent(kUrlKey, url_);
  encoder.encodeIfPresent(kTextKey, text_);
  encoder.encodeIfPresent(kTiffModelKey, tiffModel_);
}

Ref<LMRSharewellCacheModel> LMRSharewellCacheModel::decode(const platform::KeyedDecoder& decoder) {
  // The one-kind-per-entry rule is not checked here: an object with both "url" and "text" keeps
  // both, and {} gives an entry with no field set.
  return std::make_shared<LMRSharewellCacheModel>(
      decoder.decodeDataIfPresent(kImageDataKey), decoder.decodeURLIfPresent(kVideoUrlKey),
      decoder.decodeURLIfPresent(kUrlKey), decoder.decodeStringIfPresent(kTextKey),
      decoder.decodeStringIfPresent(kTiffModelKey));
}

bool LMRSharewellCacheModel::isEqual(const platform::Object& other) const {
  auto* that = dynamic_cast<const LMRSharewellCacheModel*>(&other);
  return that != nullptr && sameObject(imageData_, that->imageData_) && sameObject(videoUrl_, that->videoUrl_) &&
         sameObject(url_, that->url_) && text_ == that->text_ && tiffModel_ == that->tiffModel_;
}

// Equal entries must hash alike, so only fields that isEqual compares are used, the first one
// present deciding. Movie entries all give 0 and are told apart by isEqual alone.
size_t LMRSharewellCacheModel::hash() const {
  if (url_) return url_->hash();
  if (text_) return std::hash<std::string>()(*text_);
  return imageData_ ? imageData_->hash() : 0;
}

// "[]" gives an empty list, which callers must tell from nullopt, the answer for a rejected
// document.
std::optional<LMRSharewellEntries> LMRSharewellCache::readComposition(std::string_view bytes, Ref<platform::Error>* error) {
  return platform::JSONDecoder::decodeArray<LMRSharewellCacheModel>(bytes, error);
}
