// The upload-status live activity's payload: the attributes the host app fixes when it starts the
// activity and the content state it replaces on every update. Both travel through the system's
// live-activity service in keyed coding, so every key, nesting, raw value and error text here is
// a wire format the host app produces and this side must accept identically:
//
//   attributes:    {"postType":0,"postId":"p","creationDate":<seconds since 2001>,
//                   "gradientStyle":{"mainColor":{"_0":<colour>}},"backgroundStyle":2,
//                   "backgroundOpacity":0.5}
//   content state: {"status":{"uploading":{"progress":0.42}},"thumbnailURL":"file:///t.jpg",
//                   "customText":"..."}      (the two optional keys only when present)
//   colour:        {"components":{"red":..,"green":..,"blue":..,"alpha":..,"darkRed":..,
//                   "darkGreen":..,"darkBlue":..,"darkAlpha":..},"colorSpaceString":"kCGColorSpaceSRGB"}
//
// An enumeration with associated values is an object with exactly one key naming the case, whose
// value is the object of the case's values ("_0" for an unlabelled one); keys that name no case
// are ignored, and zero or several case keys are a type mismatch "Invalid number of keys found,
// expected one.". Raw-value enumerations are their integer; one that names no case is corrupt
// data. Every failure reaches the caller; there are no defaults for malformed fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codable/codable.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

/// A colour for light and dark appearance in a named colour space.
struct QMCodableColor final : platform::Encodable {
  struct Components {
    double red = 0, green = 0, blue = 0, alpha = 0;
    double darkRed = 0, darkGreen = 0, darkBlue = 0, darkAlpha = 0;
    /// Memberwise and exact.
    bool operator==(const Components&) const = default;
  };

  Components components;
  /// A colour space's constant name ("kCGColorSpaceSRGB", "kCGColorSpaceDisplayP3", ...).
  std::string colorSpaceString;

  QMCodableColor() = default;
  QMCodableColor(Components c, std::string space) : components(c), colorSpaceString(std::move(space)) {}

  /// Equal when both names make colour spaces of the same model (an unknown name is device
  /// RGB) and all eight components are exactly equal; the names themselves are not compared.
  bool operator==(const QMCodableColor& other) const;

  void encode(platform::KeyedEncoder& encoder) const override;
  [[nodiscard]] static QMCodableColor decodeValue(const platform::KeyedDecoder& decoder);
};

/// How the lock-screen background is tinted.
enum class BackgroundStyle : int64_t { solid = 0, defaultMaterial = 1, opacity = 2 };
/// The style for a raw value; none for any other integer.
[[nodiscard]] std::optional<BackgroundStyle> backgroundStyleFromRawValue(int64_t raw);
/// The style's identity (as a list item): its raw value.
[[nodiscard]] constexpr int64_t backgroundStyleID(BackgroundStyle style) { return static_cast<int64_t>(style); }
/// Every case, in declaration order.
inline constexpr BackgroundStyle kAllBackgroundStyles[] = {BackgroundStyle::solid, BackgroundStyle::defaultMaterial,
                                                           BackgroundStyle::opacity};

/// The kind of item being uploaded.
enum class UploadStatusLiveActivityShareType : int64_t {
  shortVideos = 0,
  stories = 1,
  qmFeedPost = 2,
  lmrFeedPost = 3,
  direct = 4,
};
[[nodiscard]] std::optional<UploadStatusLiveActivityShareType> shareTypeFromRawValue(int64_t raw);

/// The colouring of the progress ring.
struct GradientStyle {
  enum class Case { corvane, mainColor, tamsin };  // declaration order

  Case kind = Case::corvane;
  /// Present exactly for `mainColor`.
  std::optional<QMCodableColor> color;

  static GradientStyle corvane() { return {Case::corvane, std::nullopt}; }
  static GradientStyle mainColor(QMCodableColor c) { return {Case::mainColor, std::move(c)}; }
  static GradientStyle tamsin() { return {Case::tamsin, std::nullopt}; }

  bool operator==(const GradientStyle& other) const { return kind == other.kind && color == other.color; }
};

/// The state of the upload.
struct UploadStatus {
  enum class Case { failed, pausedOnBackground, uploading, completed, completedWithMediaId };  // declaration order

  Case kind = Case::failed;
  /// Fraction 0 to 1, for `uploading` (0 otherwise).
  double progress = 0;
  /// The published item's media id, for `completedWithMediaId` (empty otherwise).
  std::string mediaId;

  static UploadStatus failed() { return {Case::failed, 0, {}}; }
  static UploadStatus pausedOnBackground() { return {Case::pausedOnBackground, 0, {}}; }
  static UploadStatus uploading(double fraction) { return {Case::uploading, fraction, {}}; }
  static UploadStatus completed() { return {Case::completed, 0, {}}; }
  static UploadStatus completedWithMediaId(std::string id) { return {Case::completedWithMediaId, 0, std::move(id)}; }

  /// Same case and equal payload (progress by floating-point equality).
  bool operator==(const UploadStatus& other) const;
  /// The case's discriminator (declaration order), then its payload.
  [[nodiscard]] size_t hash() const;
};

struct QMUploadStatusLiveActivityAttributes final : platform::Encodable {
  /// What the host app replaces on every update.
  struct ContentState final : platform::Encodable {
    UploadStatus status;
    /// A file (or any URL readable synchronously) holding the item's thumbnail.
    platform::Ref<platform::URL> thumbnailURL;
    /// Replaces the generated status text when present.
    std::optional<std::string> customText;

    ContentState() = default;
    explicit ContentState(UploadStatus s, platform::Ref<platform::URL> url = nullptr,
                          std::optional<std::string> text = std::nullopt)
        : status(std::move(s)), thumbnailURL(std::move(url)), customText(std::move(text)) {}

    bool operator==(const ContentState& other) const;
    [[nodiscard]] size_t hash() const;

    void encode(platform::KeyedEncoder& encoder) const override;
    [[nodiscard]] static ContentState decodeValue(const platform::KeyedDecoder& decoder);
    /// For `platform::JSONDecoder::decode`.
    [[nodiscard]] static platform::Ref<ContentState> decode(const platform::KeyedDecoder& decoder);
  };

  UploadStatusLiveActivityShareType postType = UploadStatusLiveActivityShareType::shortVideos;
  std::string postId;
  /// Seconds since 2001-01-01T00:00:00Z, as the platform's date coding writes it.
  double creationDate = 0;
  GradientStyle gradientStyle;
  BackgroundStyle backgroundStyle = BackgroundStyle::solid;
  /// Applied to the tint when `backgroundStyle` is `opacity` (0 to 1 expected, not checked).
  double backgroundOpacity = 0;

  void encode(platform::KeyedEncoder& encoder) const override;
  [[nodiscard]] static QMUploadStatusLiveActivityAttributes decodeValue(const platform::KeyedDecoder& decoder);
  [[nodiscard]] static platform::Ref<QMUploadStatusLiveActivityAttributes> decode(const platform::KeyedDecoder& decoder);
};

template <>
struct std::hash<UploadStatus> {
  size_t operator()(const UploadStatus& s) const { return s.hash(); }
};
template <>
struct std::hash<QMUploadStatusLiveActivityAttributes::ContentState> {
  size_t operator()(const QMUploadStatusLiveActivityAttributes::ContentState& s) const { return s.hash(); }
};

/// One activity as the live-activity service hands it to the widget, written as one document:
/// {"attributes":<attributes>,"contentState":<content state>}, both required.
struct UploadStatusActivity final : platform::Encodable {
  QMUploadStatusLiveActivityAttributes attributes;
  QMUploadStatusLiveActivityAttributes::ContentState contentState;

  void encode(platform::KeyedEncoder& encoder) const override;
  [[nodiscard]] static platform::Ref<UploadStatusActivity> decode(const platform::KeyedDecoder& decoder);
};
