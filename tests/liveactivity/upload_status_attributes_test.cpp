// The live activity's wire format: what the host app writes must decode, what fails must fail
// with the kind, path and text the service reports, and re-encoding writes the same keys back.
#include "liveactivity/upload_status_attributes.h"

#include <gtest/gtest.h>

#include "liveactivity/tap_url.h"
#include "platform/formats/json.h"

namespace {

using platform::DecodingError;
using ContentState = QMUploadStatusLiveActivityAttributes::ContentState;

// Runs one decode and flattens its outcome to a single string, so the tables below can pin the
// error kind, coding path and message with one comparison. The flag picks the attributes decoder;
// the default is the content state. Only DecodingError is turned into text: any other exception
// escapes and fails the calling test.
std::string failureOf(std::string_view json, bool attributes = false) {
  try {
    // Built inside the try, so a DecodingError raised while the text is being read is reported in
    // the same form as one raised by a field.
    const platform::KeyedDecoder decoder = platform::KeyedDecoder::forJSON(json, "");
    if (attributes) {
      (void)QMUploadStatusLiveActivityAttributes::decodeValue(decoder);
    } else {
      (void)ContentState::decodeValue(decoder);
    }
    return "ok";
  } catch (const DecodingError& e) {
    // For a null under "failed" this gives "valueNotFound at status.failed: Cannot get keyed
    // decoding container -- found null value instead."
    return std::string(e.kindName()) + " at " + e.codingPath() + ": " + e.description();
  }
}

// A printf format: the two %s are the only percent signs it may hold, and they stand unquoted so
// that a test can insert any JSON token, such as -1 or 0.5.
constexpr const char* kAttributes =
    R"({"postType":%s,"postId":"p1","creationDate":786000000.25,"gradientStyle":{"tamsin":{}},"backgroundStyle":%s,"backgroundOpacity":0.5})";

// Arguments are raw JSON text, not values. They must stay short: snprintf cuts the result at 511
// characters, and a cut document would fail for a reason the test did not intend.
std::string attributes(const char* postType, const char* backgroundStyle) {
  char text[512];
  std::snprintf(text, sizeof text, kAttributes, postType, backgroundStyle);
  return text;
}

// A status must hold exactly one key that names a case. Unknown keys are not counted, so
// "completed" beside "later" decodes, while "later" alone counts as none and gives the same
// message as two known cases. Null is an error as a case's value but means absent for thumbnailURL
// and customText.
TEST(ContentStateDecoding, EnumerationCasesAndRequiredValues) {
  const struct {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"status":{}})", "typeMismatch at status: Invalid number of keys found, expected one."},
      {R"({"status":{"failed":{},"completed":{}}})", "typeMismatch at status: Invalid number of keys found, expected one."},
      {R"({"status":{"later":{}}})", "typeMismatch at status: Invalid number of keys found, expected one."},
      {R"({"status":{"uploading":{}}})", "keyNotFound at status.uploading.progress: No value associated with key \"progress\"."},
      {R"({"status":{"uploading":{"progress":"half"}}})",
       "typeMismatch at status.uploading.progress: Expected to decode Double but found a string instead."},
      {R"({"status":{"completed":{},"later":1}})", "ok"},
      {R"({"status":{"completedWithMediaId":{"_0":"m","x":1}}})", "ok"},
      {R"({"status":{"failed":null}})",
       "valueNotFound at status.failed: Cannot get keyed decoding container -- found null value instead."},
      {R"({"status":{"failed":[]}})", "typeMismatch at status.failed: Expected to decode a dictionary but found an array instead."},
      {R"({})", "keyNotFound at status: No value associated with key \"status\"."},
      {R"({"status":{"completed":{}},"thumbnailURL":null,"customText":null})", "ok"},
      {R"({"status":{"completed":{}},"customText":7})", "typeMismatch at customText: Expected to decode String but found a number instead."},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(c.json), c.expected) << c.json;
}

// Each failing row has one bad field and a valid other one, so the reported path can only come
// from the field under test. The first row takes 3 as a post type and 2 as a background style, the
// highest style there is.
TEST(AttributesDecoding, RawValuesNamingNoCaseAreCorruptData) {
  EXPECT_EQ(failureOf(attributes("3", "2"), true), "ok");
  EXPECT_EQ(failureOf(attributes("5", "0"), true),
            "dataCorrupted at postType: Cannot initialize UploadStatusLiveActivityShareType from invalid Int value 5");
  EXPECT_EQ(failureOf(attributes("-1", "0"), true),
            "dataCorrupted at postType: Cannot initialize UploadStatusLiveActivityShareType from invalid Int value -1");
  EXPECT_EQ(failureOf(attributes("0", "3"), true),
            "dataCorrupted at backgroundStyle: Cannot initialize BackgroundStyle from invalid Int value 3");
  // A fraction is refused while being converted to an integer, before the lookup of a case, hence
  // the different message.
  EXPECT_EQ(failureOf(attributes("0.5", "0"), true), "dataCorrupted at postType: The number does not fit in Int.");
}

// The comparison is on text, so key order, number spelling and the escaped slash must all survive
// the round trip, not just the decoded values.
TEST(LiveActivityCoding, ReencodesTheSameKeysInDeclarationOrder) {
  const std::string color =
      R"({"components":{"red":1,"green":0.5,"blue":0,"alpha":1,"darkRed":0.25,"darkGreen":0,"darkBlue":1,"darkAlpha":0.75},"colorSpaceString":"kCGColorSpaceDisplayP3"})";
  const std::string attributesText =
      R"({"postType":3,"postId":"p\/1","creationDate":786000000.25,"gradientStyle":{"mainColor":{"_0":)" + color +
      R"(}},"backgroundStyle":2,"backgroundOpacity":0.5})";
  auto decoded = platform::JSONDecoder::decode<QMUploadStatusLiveActivityAttributes>(attributesText);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->postType, UploadStatusLiveActivityShareType::lmrFeedPost);
  EXPECT_EQ(decoded->creationDate, 786000000.25);
  EXPECT_EQ(decoded->gradientStyle.kind, GradientStyle::Case::mainColor);
  // encode returns an optional; a failed encoding is empty and therefore unequal to the text.
  EXPECT_EQ(platform::JSONEncoder::encode(*decoded), attributesText);

  // The last two states carry no thumbnailURL or customText, so absent values must be left out on
  // writing rather than written as null.
  for (const char* state : {R"({"status":{"uploading":{"progress":0.42}},"thumbnailURL":"file:\/\/\/tmp\/t.jpg","customText":"x"})",
                            R"({"status":{"completed":{}}})", R"({"status":{"completedWithMediaId":{"_0":"123_456"}}})"}) {
    auto s = platform::JSONDecoder::decode<ContentState>(state);
    ASSERT_NE(s, nullptr) << state;
    EXPECT_EQ(platform::JSONEncoder::encode(*s), state);
  }
}

TEST(LiveActivityEquality, StatesAndColours) {
  // Progress is compared exactly, without a tolerance.
  EXPECT_NE(ContentState(UploadStatus::uploading(0.5)), ContentState(UploadStatus::uploading(0.5000001)));
  EXPECT_EQ(ContentState(UploadStatus::uploading(0.5)), ContentState(UploadStatus::uploading(0.5)));
  // 0.0 and -0.0 compare equal although their bits differ, so a hash taken from the raw bits would
  // break the rule that equal values hash alike.
  EXPECT_EQ(ContentState(UploadStatus::uploading(0.0)).hash(), ContentState(UploadStatus::uploading(-0.0)).hash());
  EXPECT_NE(ContentState(UploadStatus::completed()), ContentState(UploadStatus::completedWithMediaId("")));
  EXPECT_NE(ContentState(UploadStatus::failed()), ContentState(UploadStatus::failed(), nullptr, "x"));
  // Two separately created URLs, so equality has to look at their content and not at the pointers.
  EXPECT_EQ(ContentState(UploadStatus::failed(), platform::URL::withString("file:///a")),
            ContentState(UploadStatus::failed(), platform::URL::withString("file:///a")));
  EXPECT_NE(ContentState(UploadStatus::failed(), platform::URL::withString("file:///a")), ContentState(UploadStatus::failed()));

  const QMCodableColor::Components c{0.1, 0.2, 0.3, 1, 0.4, 0.5, 0.6, 1};
  // The space's name is not what is compared: sRGB, Display P3 and an unknown name are equal given
  // the same components, while linear grey differs. Equal colours may thus still convert to
  // different sRGB values when drawn.
  EXPECT_EQ(QMCodableColor(c, "kCGColorSpaceSRGB"), QMCodableColor(c, "kCGColorSpaceDisplayP3"));
  EXPECT_EQ(QMCodableColor(c, "kCGColorSpaceSRGB"), QMCodableColor(c, "no such space"));  // device RGB
  EXPECT_NE(QMCodableColor(c, "kCGColorSpaceSRGB"), QMCodableColor(c, "kCGColorSpaceLinearGray"));
  QMCodableColor::Components other = c;
  // Changes only the last dark component, which shows that the dark half takes part in equality
  // too.
  other.darkAlpha = 0.999;
  EXPECT_NE(QMCodableColor(c, "kCGColorSpaceSRGB"), QMCodableColor(other, "kCGColorSpaceSRGB"));
  // A mainColor style compares through its colour, so it inherits the same leniency about the
  // space's name.
  EXPECT_EQ(GradientStyle::mainColor(QMCodableColor(c, "kCGColorSpaceSRGB")),
            GradientStyle::mainColor(QMCodableColor(c, "kCGColorSpaceExtendedSRGB")));
  EXPECT_NE(GradientStyle::corvane(), GradientStyle::tamsin());
}

TEST(LiveActivityRawValues, OnlyDeclaredValuesMakeCases) {
  // The range reaches past both ends of both enumerations: styles are 0 to 2, share types 0 to 4,
  // so 3 makes a share type but no style.
  for (int64_t raw = -2; raw <= 6; ++raw) {
    EXPECT_EQ(backgroundStyleFromRawValue(raw).has_value(), raw >= 0 && raw <= 2) << raw;
    EXPECT_EQ(shareTypeFromRawValue(raw).has_value(), raw >= 0 && raw <= 4) << raw;
  }
  // Has to stop the test on a mismatch, because the loop below indexes three entries.
  ASSERT_EQ(std::size(kAllBackgroundStyles), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(backgroundStyleID(kAllBackgroundStyles[i]), i);
}

// A URL needs both a short video or lmrFeedPost type and a completed status with a media id;
// either alone gives null. The id is percent-encoded as UTF-8 bytes, so "1&source=x" becomes
// 1%26source%3Dx and cannot add a second parameter, and "é" becomes %C3%A9.
TEST(TapURL, ByPostTypeAndStatusWithTheMediaIdAsOneQueryValue) {
  const struct {
    UploadStatusLiveActivityShareType type;
    UploadStatus status;
    const char* expected;  // null: no URL
  } cases[] = {
      {UploadStatusLiveActivityShareType::shortVideos, UploadStatus::completedWithMediaId("123_456"),
       "corvane://videos_home?media_id=123_456&source=upload_status_live_activity"},
      {UploadStatusLiveActivityShareType::lmrFeedPost, UploadStatus::completedWithMediaId("789"), "lumora://media?id=789"},
      {UploadStatusLiveActivityShareType::shortVideos, UploadStatus::completed(), nullptr},
      {UploadStatusLiveActivityShareType::shortVideos, UploadStatus::uploading(1), nullptr},
      {UploadStatusLiveActivityShareType::stories, UploadStatus::completedWithMediaId("1"), nullptr},
      {UploadStatusLiveActivityShareType::qmFeedPost, UploadStatus::completedWithMediaId("1"), nullptr},
      {UploadStatusLiveActivityShareType::direct, UploadStatus::completedWithMediaId("1"), nullptr},
      {UploadStatusLiveActivityShareType::shortVideos, UploadStatus::completedWithMediaId("1&source=x#f ?"),
       "corvane://videos_home?media_id=1%26source%3Dx%23f%20%3F&source=upload_status_live_activity"},
      {UploadStatusLiveActivityShareType::lmrFeedPost, UploadStatus::completedWithMediaId("é/~"), "lumora://media?id=%C3%A9%2F~"},
  };
  for (const auto& c : cases) {
    // Just the post type is set; the other attributes keep their defaults, since the expected URLs
    // vary only with type and status.
    QMUploadStatusLiveActivityAttributes attributes;
    attributes.postType = c.type;
    platform::Ref<platform::URL> url = uploadStatusTapURL(attributes, ContentState(c.status));
    if (c.expected == nullptr) {
      EXPECT_EQ(url, nullptr) << c.status.mediaId;
    } else {
      ASSERT_NE(url, nullptr) << c.expected;
      EXPECT_EQ(url->absoluteString(), c.expected);
    }
  }
}

}  // namespace
