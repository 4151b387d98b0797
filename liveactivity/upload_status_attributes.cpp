/*
 * Translates the live activity's payload between typed values and keyed coding, and supplies
 * equality and hashing for its parts. Encoding and decoding mirror each other key by key, so a
 * changed key, case name or nesting has to change on both sides. Decoding runs from the activity
 * document into attributes and content state, and from there into status, gradient and colour; an
 * error thrown at any depth leaves through all of them, because nothing here catches it. The
 * decodeValue functions return plain values for nesting, while the decode functions deliver shared
 * objects.
 */
#include "liveactivity/upload_status_attributes.h"

#include <array>
#include <bit>
#include <functional>
#include <memory>
#include <vector>

#include "platform/graphics/color_space.h"

using platform::DecodingError;
using platform::KeyedDecoder;
using platform::KeyedEncoder;

namespace {

constexpr const char* kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

// The shifted seed makes the mix depend on order, so callers must combine the same fields in the
// same sequence to get the same hash.
size_t combine(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

/// Equal doubles hash alike (0.0 and -0.0 included).
size_t hashDouble(double d) { return std::hash<double>{}(d == 0 ? 0.0 : d); }

/// The one case key of an enumeration's container, among `cases` (declaration order): keys that
/// name no case are ignored; none or several is a type mismatch at the container's path.
template <size_t N>
size_t caseIndex(const KeyedDecoder& container, const std::array<std::string_view, N>& cases) {
  // The mask below has 32 bits, and shifting by 32 or more would be undefined.
  static_assert(N <= 32);
  uint32_t present = 0;  // one bit per case, in one pass over the keys (a repeated key counts once)
  container.forEachKey([&](std::string_view key) {
    for (size_t i = 0; i < N; ++i) {
      if (key == cases[i]) present |= uint32_t{1} << i;
    }
  });
  // With kStatusCases, "uploading" alone sets bit 2: present is 4, one bit is set and the index is
  // 2. If "failed" is there too, bit 0 joins it: present is 5, two bits are set and this throws. A
  // container without a case key leaves 0 and throws as well.
  if (std::popcount(present) != 1) {
    throw DecodingError(DecodingError::Kind::TypeMismatch, container.codingPath(), kInvalidNumberOfKeys);
  }
  return static_cast<size_t>(std::countr_zero(present));
}

/// A raw-value enumeration's integer, or corrupt data at `key` when it names no case.
template <class Enum>
Enum rawEnum(const KeyedDecoder& container, std::string_view key, std::optional<Enum> (*fromRaw)(int64_t),
             const char* typeName) {
  // Kept as a 64-bit integer until fromRaw has checked it, so an out-of-range number is reported
  // with its value and is not cast to the enumeration.
  const int64_t raw = container.decodeInteger(key);
  std::optional<Enum> value = fromRaw(raw);
  if (!value) {
    // The container's path does not include the key being read, so it is appended here: "postType"
    // at the root, "attributes.postType" when the container's path is "attributes".
    const std::string at = container.codingPath();
    std::string path = at.empty() ? std::string(key) : at + "." + std::string(key);
    throw DecodingError(DecodingError::Kind::DataCorrupted, std::move(path),
                        std::string("Cannot initialize ") + typeName + " from invalid Int value " + std::to_string(raw));
  }
  return *value;
}

// Position is meaning in this array and the next: encoding indexes them with the case's number and
// decoding casts the found index back to the case. Their order must therefore stay that of the
// enumerations, or a status would be written and read under another case's name.
constexpr std::array<std::string_view, 5> kStatusCases{"failed", "pausedOnBackground", "uploading", "completed",
                                                       "completedWithMediaId"};
constexpr std::array<std::string_view, 3> kGradientCases{"corvane", "mainColor", "tamsin"};

// Writes two levels, the case name and then its values. A case without values still gets an empty
// object, as in {"status":{"completed":{}}}, because decodeStatus opens that object for every
// case.
void encodeStatus(KeyedEncoder& encoder, const UploadStatus& status) {
  encoder.encodeNested("status", [&](KeyedEncoder& cases) {
    cases.encodeNested(kStatusCases[static_cast<size_t>(status.kind)], [&](KeyedEncoder& values) {
      if (status.kind == UploadStatus::Case::uploading) values.encode("progress", status.progress);
      if (status.kind == UploadStatus::Case::completedWithMediaId) values.encode("_0", status.mediaId);
    });
  });
}

UploadStatus decodeStatus(const KeyedDecoder& state) {
  const KeyedDecoder cases = state.nestedContainer("status");
  const size_t index = caseIndex(cases, kStatusCases);
  const KeyedDecoder values = cases.nestedContainer(kStatusCases[index]);
  switch (static_cast<UploadStatus::Case>(index)) {
    case UploadStatus::Case::failed: return UploadStatus::failed();
    case UploadStatus::Case::pausedOnBackground: return UploadStatus::pausedOnBackground();
    // The fraction is taken as sent; no range from 0 to 1 is enforced here.
    case UploadStatus::Case::uploading: return UploadStatus::uploading(values.decodeDouble("progress"));
    case UploadStatus::Case::completed: return UploadStatus::completed();
    case UploadStatus::Case::completedWithMediaId: return UploadStatus::completedWithMediaId(values.decodeString("_0"));
  }
  // caseIndex returns an index below 5 and each one has its case above, so this line only gives
  // the function a result on every path.
  return UploadStatus::failed();
}

}  // namespace

// --- Colours -----------------------------------------------------------------------------------

bool QMCodableColor::operator==(const QMCodableColor& other) const {
  // Only the models are compared, so sRGB and Display P3 colours with the same components are
  // equal, both being RGB.
  return platform::ColorSpace::withName(colorSpaceString).model() ==
             platform::ColorSpace::withName(other.colorSpaceString).model() &&
         components == other.components;
}

void QMCodableColor::encode(KeyedEncoder& encoder) const {
  encoder.encodeNested("components", [&](KeyedEncoder& c) {
    c.encode("red", components.red);
    c.encode("green", components.green);
    c.encode("blue", components.blue);
    c.encode("alpha", components.alpha);
    c.encode("darkRed", components.darkRed);
    c.encode("darkGreen", components.darkGreen);
    c.encode("darkBlue", components.darkBlue);
    c.encode("darkAlpha", components.darkAlpha);
  });
  encoder.encode("colorSpaceString", colorSpaceString);
}

QMCodableColor QMCodableColor::decodeValue(const KeyedDecoder& decoder) {
  const KeyedDecoder c = decoder.nestedContainer("components");
  // The values fill Components by position, so this order must follow the field declarations: the
  // four light components, then the four dark ones. Braces also fix the reading order from left to
  // right, so the first bad component is the one reported.
  Components components{c.decodeDouble("red"),     c.decodeDouble("green"),     c.decodeDouble("blue"),
                        c.decodeDouble("alpha"),   c.decodeDouble("darkRed"),   c.decodeDouble("darkGreen"),
                        c.decodeDouble("darkBlue"), c.decodeDouble("darkAlpha")};
  return QMCodableColor(components, decoder.decodeString("colorSpaceString"));
}

// --- Raw-value enumerations ----------------------------------------------------------------------

std::optional<BackgroundStyle> backgroundStyleFromRawValue(int64_t raw) {
  // The bounds are the first and last raw values. A new style needs the upper one raised, or
  // decoding rejects it as corrupt data.
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<BackgroundStyle>(raw);
}

std::optional<UploadStatusLiveActivityShareType> shareTypeFromRawValue(int64_t raw) {
  // As above, 4 is the last share type and has to grow with the enumeration.
  if (raw < 0 || raw > 4) return std::nullopt;
  return static_cast<UploadStatusLiveActivityShareType>(raw);
}

// --- Upload status -------------------------------------------------------------------------------

bool UploadStatus::operator==(const UploadStatus& other) const {
  if (kind != other.kind) return false;
  if (kind == Case::uploading) return progress == other.progress;
  if (kind == Case::completedWithMediaId) return mediaId == other.mediaId;
  return true;
}

size_t UploadStatus::hash() const {
  size_t h = static_cast<size_t>(kind);
  // Mixes in just the payload that operator== compares, so equal statuses hash alike; a field that
  // is unused by the case must stay out of both.
  if (kind == Case::uploading) h = combine(h, hashDouble(progress));
  if (kind == Case::completedWithMediaId) h = combine(h, std::hash<std::string>{}(mediaId));
  return h;
}

// --- Content state -------------------------------------------------------------------------------

using ContentState = QMUploadStatusLiveActivityAttributes::ContentState;

bool ContentState::operator==(const ContentState& other) const {
  // URLs are compared by content, but isEqual needs an object on both sides. If either is null the
  // pointers are compared instead, which is true only when both are null.
  const bool sameURL = thumbnailURL == nullptr || other.thumbnailURL == nullptr
                           ? thumbnailURL == other.thumbnailURL
                           : thumbnailURL->isEqual(*other.thumbnailURL);
  return status == other.status && sameURL && customText == other.customText;
}

size_t ContentState::hash() const {
  size_t h = status.hash();
  // A missing URL or text still mixes in 0, so each field keeps its own step in the sequence.
  h = combine(h, thumbnailURL ? thumbnailURL->hash() : 0);
  h = combine(h, customText ? std::hash<std::string>{}(*customText) : 0);
  return h;
}

void ContentState::encode(KeyedEncoder& encoder) const {
  encodeStatus(encoder, status);
  encoder.encodeIfPresent("thumbnailURL", thumbnailURL);
  encoder.encodeIfPresent("customText", customText);
}

ContentState ContentState::decodeValue(const KeyedDecoder& decoder) {
  ContentState state;
  state.status = decodeStatus(decoder);
  // Unlike the status, this key and the next may be absent, which leaves the URL null and the text
  // without a value.
  state.thumbnailURL = decoder.decodeURLIfPresent("thumbnailURL");
  state.customText = decoder.decodeStringIfPresent("customText");
  return state;
}

platform::Ref<ContentState> ContentState::decode(const KeyedDecoder& decoder) {
  return std::make_shared<ContentState>(decodeValue(decoder));
}

// --- Attributes ----------------------------------------------------------------------------------

void QMUploadStatusLiveActivityAttributes::encode(KeyedEncoder& encoder) const {
  encoder.encode("postType", static_cast<int64_t>(postType));
  encoder.encode("postId", postId);
  encoder.encode("creationDate", creationDate);
  encoder.encodeNested("gradientStyle", [&](KeyedEncoder& cases) {
    // Same two-level shape as the status: corvane and tamsin write an empty object, and mainColor
    // puts its colour under "_0".
    cases.encodeNested(kGradientCases[static_cast<size_t>(gradientStyle.kind)], [&](KeyedEncoder& values) {
      if (gradientStyle.kind == GradientStyle::Case::mainColor && gradientStyle.color) {
        values.encodeNested("_0", [&](KeyedEncoder& color) { gradientStyle.color->encode(color); });
      }
    });
  });
  encoder.encode("backgroundStyle", static_cast<int64_t>(backgroundStyle));
  encoder.encode("backgroundOpacity", backgroundOpacity);
}

QMUploadStatusLiveActivityAttributes QMUploadStatusLiveActivityAttributes::decodeValue(const KeyedDecoder& decoder) {
  QMUploadStatusLiveActivityAttributes a;
  // Fields are read one after another and the first failure throws, so this order decides which
  // error is reported when several fields are bad.
  a.postType = rawEnum(decoder, "postType", &shareTypeFromRawValue, "UploadStatusLiveActivityShareType");
  a.postId = decoder.decodeString("postId");
  a.creationDate = decoder.decodeDouble("creationDate");
  const KeyedDecoder cases = decoder.nestedContainer("gradientStyle");
  const size_t index = caseIndex(cases, kGradientCases);
  const KeyedDecoder values = cases.nestedContainer(kGradientCases[index]);
  switch (static_cast<GradientStyle::Case>(index)) {
    case GradientStyle::Case::corvane: a.gradientStyle = GradientStyle::corvane(); break;
    case GradientStyle::Case::mainColor:
      // The colour sits three levels down, at gradientStyle, mainColor, "_0"; only this case reads
      // anything from values.
      a.gradientStyle = GradientStyle::mainColor(QMCodableColor::decodeValue(values.nestedContainer("_0")));
      break;
    case GradientStyle::Case::tamsin: a.gradientStyle = GradientStyle::tamsin(); break;
  }
  a.backgroundStyle = rawEnum(decoder, "backgroundStyle", &backgroundStyleFromRawValue, "BackgroundStyle");
  // Required whatever the background style is, just as encode always writes it.
  a.backgroundOpacity = decoder.decodeDouble("backgroundOpacity");
  return a;
}

platform::Ref<QMUploadStatusLiveActivityAttributes> QMUploadStatusLiveActivityAttributes::decode(
    const KeyedDecoder& decoder) {
  return std::make_shared<QMUploadStatusLiveActivityAttributes>(decodeValue(decoder));
}

// --- The activity document -------------------------------------------------------------------------

void UploadStatusActivity::encode(KeyedEncoder& encoder) const {
  encoder.encodeNested("attributes", [&](KeyedEncoder& a) { attributes.encode(a); });
  encoder.encodeNested("contentState", [&](KeyedEncoder& s) { contentState.encode(s); });
}

platform::Ref<UploadStatusActivity> UploadStatusActivity::decode(const KeyedDecoder& decoder) {
  // Starts with default values and is returned only after both parts have decoded; if either
  // throws, the shared pointer frees the partly filled object.
  auto activity = std::make_shared<UploadStatusActivity>();
  activity->attributes = QMUploadStatusLiveActivityAttributes::decodeValue(decoder.nestedContainer("attributes"));
  activity->contentState = ContentState::decodeValue(decoder.nestedContainer("contentState"));
  return activity;
}
