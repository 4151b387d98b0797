/*
 * Builds a user's status note, the record of how it was made and the details of its music, and
 * carries all three through keyed archives. A creation type comes from the style text of a server
 * response or from an archive, and a note holds it as one of its fields. Encoding runs from the
 * note to its creation type to the music model, and decoding rebuilds them along the same path
 * through classes looked up by name. Registration therefore has to happen before an archive is
 * read, and registering an outer type registers the types inside it first.
 */
#include "apimodels/models/status_models.h"

#include <array>
#include <mutex>
#include <string_view>

#include "apimodels/generated/api_types.h"
#include "apimodels/models/model_coding.h"

using apimodels::decodeIfPresent;
using platform::Coder;
using platform::Ref;
using platform::String;

namespace {

// Indexed by `Subtype` value, so the order must follow the enumeration: index 2 has to stay
// "SUBTYPE_MUSIC". The texts are what archives store, so changing one makes existing archives
// unreadable. The array's size is also the bound that `encodeWithCoder` checks against.
constexpr std::array<const char*, 4> kSubtypeNames = {"SUBTYPE_DEFAULT", "SUBTYPE_LOCATION", "SUBTYPE_MUSIC",
                                                      "SUBTYPE_QUIET_MODE"};

Ref<String> orEmpty(Ref<String> value) { return value ? value : platform::str(""); }

}  // namespace

// --- WXMusicStatusDataModel -------------------------------------------------------------------

Ref<WXMusicStatusDataModel> WXMusicStatusDataModel::make(Ref<String> musicTitle, Ref<String> displayArtist,
                                                         Ref<String> audioClusterId) {
  auto model = std::make_shared<WXMusicStatusDataModel>();
  model->musicTitle_ = apimodels::copied(musicTitle);
  model->displayArtist_ = apimodels::copied(displayArtist);
  model->audioClusterId_ = apimodels::copied(audioClusterId);
  return model;
}

// Each key must be spelled exactly as in `initWithCoder`; a key that differs on one side leaves
// that field null after decoding.
void WXMusicStatusDataModel::encodeWithCoder(Coder& coder) const {
  coder.encodeObject(musicTitle_, "NSString*musicTitle");
  coder.encodeObject(displayArtist_, "NSString*displayArtist");
  coder.encodeObject(audioClusterId_, "NSString*audioClusterId");
}

void WXMusicStatusDataModel::initWithCoder(const Coder& coder) {
  musicTitle_ = decodeIfPresent<String>(coder, "NSString", "NSString*musicTitle");
  displayArtist_ = decodeIfPresent<String>(coder, "NSString", "NSString*displayArtist");
  audioClusterId_ = decodeIfPresent<String>(coder, "NSString", "NSString*audioClusterId");
}

void WXMusicStatusDataModel::registerForCoding() {
  // A second caller on another thread waits until the first registration has finished, so on
  // return the class is registered whichever thread did the work.
  static std::once_flag once;
  std::call_once(once, [] { KVValueObject::registerForCoding<WXMusicStatusDataModel>("WXMusicStatusDataModel"); });
}

const foundation::FieldTable& WXMusicStatusDataModel::fieldTable() const {
  // Built on the first call and shared by all instances, which works because it holds member
  // pointers and not values. A new field needs an entry here as well as in `make` and both coding
  // methods.
  static const auto table = foundation::FieldTable::of<WXMusicStatusDataModel>({
      foundation::field("musicTitle", &WXMusicStatusDataModel::musicTitle_),
      foundation::field("displayArtist", &WXMusicStatusDataModel::displayArtist_),
      foundation::field("audioClusterId", &WXMusicStatusDataModel::audioClusterId_),
  });
  return table;
}

// --- WXStatusCreationType ---------------------------------------------------------------------

Ref<WXStatusCreationType> WXStatusCreationType::make(uint64_t subtype, platform::Id musicCreateInfo,
                                                     Ref<WXMusicStatusDataModel> musicDataModel) {
  auto type = std::make_shared<WXStatusCreationType>();
  type->subtype_ = subtype;
  // The subtype is stored without a range check, but the associated values are kept for music
  // alone: `make(kLocation, info, model)` leaves both null, so two location notes do not differ by
  // values that mean nothing for them.
  if (subtype == kMusic) {
    type->musicCreateInfo_ = std::move(musicCreateInfo);
    type->musicDataModel_ = std::move(musicDataModel);
  }
  return type;
}

Ref<WXStatusCreationType> WXStatusCreationType::newFromStatusResponseStatus(const QMAPIStatusResponse* status) {
  // A null status and a status without a style both end in a null `style`, which fails each test
  // below and reaches the final default.
  Ref<String> style = status ? status->statusStyle() : nullptr;
  const std::string name = style ? style->utf8() : std::string();
  if (style && name == "location") return make(kLocation);
  // `status` cannot be null here because `style` was read from it. The style information and its
  // music part can each be missing; the result is still a music type whose model holds three empty
  // strings. The model must exist, since `initWithCoder` drops a music type without one.
  if (style && name == "music") {
    auto styleInfo = status->styleResponseInfo();
    auto music = styleInfo ? styleInfo->musicResponseInfo() : nullptr;
    auto model = WXMusicStatusDataModel::make(orEmpty(music ? music->musicTitle() : nullptr),
                                              orEmpty(music ? music->displayArtist() : nullptr),
                                              orEmpty(music ? music->audioClusterId() : nullptr));
    return make(kMusic, nullptr, std::move(model));
  }
  if (style && name == "quiet_mode") return make(kQuietMode);
  return make(kDefault);
}

void WXStatusCreationType::encodeWithCoder(Coder& coder) const {
  // Also protects the array index below. Subtype 4, for example, writes no "CODED_SUBTYPE", and
  // decoding that archive then fails with the invalid subtype error.
  if (subtype_ >= kSubtypeNames.size()) return;
  if (subtype_ == kMusic) {
    coder.encodeObject(musicCreateInfo_, "MUSIC_CREATE_INFO");
    coder.encodeObject(musicDataModel_, "MUSIC_DATA_MODEL");
  }
  // Storing the name instead of the number keeps archives independent of the enumeration's numeric
  // values.
  coder.encodeObject(platform::str(kSubtypeNames[subtype_]), "CODED_SUBTYPE");
}

Ref<WXStatusCreationType> WXStatusCreationType::initWithCoder(const Coder& coder) {
  // Any class is accepted so that an entry of the wrong type gets as far as the error below, which
  // can then describe it; the cast leaves `name` null for it.
  platform::Id coded = coder.decodeObjectOfClassesOrNull({"NSObject"}, "CODED_SUBTYPE");
  auto name = platform::cast<String>(coded);
  const std::string text = name ? name->utf8() : std::string();
  // Music is handled before the loop because it is the one case with associated values to read.
  if (name && text == "SUBTYPE_MUSIC") {
    // The creation info has no class of its own here: any registered class is carried as it is.
    platform::Id createInfo = coder.decodeObjectOfClassesOrNull({"NSObject"}, "MUSIC_CREATE_INFO");
    auto dataModel = platform::cast<WXMusicStatusDataModel>(
        coder.decodeObjectOfClassesOrNull({"WXMusicStatusDataModel"}, "MUSIC_DATA_MODEL"));
    // No error is recorded, so an enclosing note still decodes and merely lacks its creation type.
    if (!dataModel) return nullptr;
    return make(kMusic, std::move(createInfo), std::move(dataModel));
  }
  // "SUBTYPE_QUIET_MODE" fails to match at 0 and 1, matches at 3 and gives `make(3)`.
  for (uint64_t subtype : {kDefault, kLocation, kQuietMode}) {
    if (name && text == kSubtypeNames[subtype]) return make(subtype);
  }
  const std::string value = coded ? coded->description() : "(null)";
  // The error has to be recorded before returning: a null on its own counts as an absent entry and
  // would hide the bad archive.
  coder.failWithError(platform::Error::make(
      platform::kCoderErrorDomain, platform::kCoderReadCorruptError,
      platform::dict({{platform::Error::kDebugDescriptionKey,
                       "*** [WXStatusCreationType initWithCoder:]: Invalid subtype provided: " + value}})));
  return nullptr;
}

void WXStatusCreationType::registerForCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    WXMusicStatusDataModel::registerForCoding();
    // Registered directly because `initWithCoder` is a static factory that may return null.
    // `NullResult::Absent` makes that null read as a missing entry.
    platform::CodingRegistry::registerClass(
        "WXStatusCreationType", "NSObject",
        [](const Coder& coder) -> platform::Id { return initWithCoder(coder); },
        platform::CodingRegistry::NullResult::Absent);
  });
}

const foundation::FieldTable& WXStatusCreationType::fieldTable() const {
  static const auto table = foundation::FieldTable::of<WXStatusCreationType>({
      foundation::field("subtype", &WXStatusCreationType::subtype_),
      foundation::field("music_createInfo", &WXStatusCreationType::musicCreateInfo_),
      foundation::field("music_dataModel", &WXStatusCreationType::musicDataModel_),
  });
  return table;
}

// --- WXStatus ---------------------------------------------------------------------------------

Ref<WXStatus> WXStatus::make(Ref<String> emoji, Ref<String> text, Ref<platform::Date> expiration,
                             Ref<platform::Date> createdAt, Ref<String> type, Ref<String> authorPk,
                             Ref<platform::Number> key, Ref<String> pk, Ref<String> dedupeId,
                             Ref<WXStatusCreationType> statusCreationType, bool showNotificationIndicator) {
  using apimodels::copied;
  auto status = std::make_shared<WXStatus>();
  status->emoji_ = copied(emoji);
  status->text_ = copied(text);
  status->expiration_ = copied(expiration);
  status->createdAt_ = copied(createdAt);
  status->type_ = copied(type);
  status->authorPk_ = copied(authorPk);
  status->key_ = copied(key);
  status->pk_ = copied(pk);
  status->dedupeId_ = copied(dedupeId);
  // Copying an immutable creation type yields the same object, so the note shares it with the
  // caller.
  status->statusCreationType_ = copied(statusCreationType);
  status->showNotificationIndicator_ = showNotificationIndicator;
  return status;
}

void WXStatus::encodeWithCoder(Coder& coder) const {
  coder.encodeObject(emoji_, "NSString*emoji");
  coder.encodeObject(text_, "NSString*text");
  coder.encodeObject(expiration_, "NSDate*expiration");
  coder.encodeObject(createdAt_, "NSDate*createdAt");
  coder.encodeObject(type_, "NSString*type");
  coder.encodeObject(authorPk_, "NSString*authorPk");
  coder.encodeObject(key_, "NSNumber*key");
  coder.encodeObject(pk_, "NSString*pk");
  coder.encodeObject(dedupeId_, "NSString*dedupeId");
  coder.encodeObject(statusCreationType_, "WXStatusCreationType*statusCreationType");
  coder.encodeBool(showNotificationIndicator_, "BOOLshowNotificationIndicator");
}

void WXStatus::initWithCoder(const Coder& coder) {
  emoji_ = decodeIfPresent<String>(coder, "NSString", "NSString*emoji");
  text_ = decodeIfPresent<String>(coder, "NSString", "NSString*text");
  expiration_ = decodeIfPresent<platform::Date>(coder, "NSDate", "NSDate*expiration");
  createdAt_ = decodeIfPresent<platform::Date>(coder, "NSDate", "NSDate*createdAt");
  type_ = decodeIfPresent<String>(coder, "NSString", "NSString*type");
  authorPk_ = decodeIfPresent<String>(coder, "NSString", "NSString*authorPk");
  key_ = decodeIfPresent<platform::Number>(coder, "NSNumber", "NSNumber*key");
  pk_ = decodeIfPresent<String>(coder, "NSString", "NSString*pk");
  dedupeId_ = decodeIfPresent<String>(coder, "NSString", "NSString*dedupeId");
  // Runs the nested `initWithCoder`. This method returns nothing, so an unknown subtype shows only
  // as the error recorded in the coder.
  statusCreationType_ = decodeIfPresent<WXStatusCreationType>(coder, "WXStatusCreationType",
                                                              "WXStatusCreationType*statusCreationType");
  showNotificationIndicator_ = coder.decodeBool("BOOLshowNotificationIndicator");
}

void WXStatus::registerForCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Covers the music model too, so registering the note is enough to decode a complete one. Each
    // type has its own once flag, so the nested calls cannot block each other.
    WXStatusCreationType::registerForCoding();
    KVValueObject::registerForCoding<WXStatus>("WXStatus");
  });
}

const foundation::FieldTable& WXStatus::fieldTable() const {
  static const auto table = foundation::FieldTable::of<WXStatus>({
      foundation::field("showNotificationIndicator", &WXStatus::showNotificationIndicator_),
      foundation::field("emoji", &WXStatus::emoji_),
      foundation::field("text", &WXStatus::text_),
      foundation::field("expiration", &WXStatus::expiration_),
      foundation::field("createdAt", &WXStatus::createdAt_),
      foundation::field("type", &WXStatus::type_),
      foundation::field("authorPk", &WXStatus::authorPk_),
      foundation::field("key", &WXStatus::key_),
      foundation::field("pk", &WXStatus::pk_),
      foundation::field("dedupeId", &WXStatus::dedupeId_),
      foundation::field("statusCreationType", &WXStatus::statusCreationType_),
  });
  return table;
}
