// The asset socket through a test registry: the override counts only when it gives both objects,
// the second function's arguments, result rules and plug-in index (restored also when it
// throws), and colour tokens replacing the placeholder's default colours.
#include <gtest/gtest.h>

#include <stdexcept>

#include "liveactivity/asset_override/asset_plugins.h"
#include "registry/xplugins.h"
#include "widgetsupport/ui/image_extensions.h"

namespace asset_test {
namespace {

using platform::Ref;

// Drives the asset socket with plug-ins that answer from one global record, gCalls. A test first
// stores the answers it wants there, then calls the function under test, which reaches
// overrideImage, sizedObject or a colour function. The first two also note their arguments and the
// current plug-in index, so the test can check those along with the returned value. The record
// outlives a test, so the fixture replaces it before each one.
struct Calls {
  // What the override answers.
  platform::Id image, second;
  uint32_t assetId = 0;
  platform::Id traitCollection;
  // What the second function answers, or whether it throws.
  QMWidgetAssetObjectAndSize sized;
  bool throws = false;
  uintptr_t arguments[3] = {};
  // Starts at -2 because -1 is the index expected outside a call, so a plug-in that never ran can
  // be told apart.
  int32_t indexDuringCall = -2;
  // The colour tokens (null: the plug-in answers no colour).
  Ref<platform::Color> feedPost, other;
} gCalls;

}  // namespace

QMWidgetAssetOverrideResult overrideImage(uint32_t assetId, const platform::Id& traitCollection) {
  gCalls.assetId = assetId;
  gCalls.traitCollection = traitCollection;
  gCalls.indexDuringCall = XPluginsCurrentPluginIndex;
  return {gCalls.image, gCalls.second};
}

QMWidgetAssetObjectAndSize sizedObject(uintptr_t first, uintptr_t second, uintptr_t third) {
  gCalls.arguments[0] = first, gCalls.arguments[1] = second, gCalls.arguments[2] = third;
  // Noted ahead of the throw, so the throwing test can still check the index the call ran under.
  gCalls.indexDuringCall = XPluginsCurrentPluginIndex;
  if (gCalls.throws) throw std::runtime_error("plug-in failure");
  return gCalls.sized;
}

platform::Id feedPostColor() { return gCalls.feedPost; }
platform::Id otherColor() { return gCalls.other; }

namespace {

class AssetOverride : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls = Calls{};
    platform::Bundle::setMainBundlePath(std::string(KV_TEST_FIXTURES) + "/Test.appex");
  }
  void TearDown() override { platform::Bundle::setMainBundlePath(""); }
};

// Makes a new object on each call, so comparing handles shows whether the plug-in's own image came
// back.
Ref<platform::Image> pluginImage() {
  return std::make_shared<platform::Image>(platform::BitmapLayout{1, 1, 8, 32, 4}, std::vector<uint8_t>(4), 1);
}

TEST_F(AssetOverride, UsedOnlyWhenItGivesBothObjects) {
  const Ref<platform::Image> image = pluginImage();
  const platform::Id traits = platform::str("traits");
  gCalls.image = image;
  gCalls.second = platform::str("second");
  EXPECT_EQ(QMWidgetAssetImage(kQMWidgetAssetMedia, traits), image);
  EXPECT_EQ(gCalls.assetId, kQMWidgetAssetMedia);
  EXPECT_EQ(gCalls.traitCollection, traits);
  EXPECT_EQ(gCalls.indexDuringCall, 2);
  EXPECT_EQ(XPluginsCurrentPluginIndex, -1);
  EXPECT_EQ(QMWidgetAssetImage(777), image) << "the override serves ids outside the table too";

  // Half an answer: the catalogue's image, or none for an id outside the table.
  struct Case {
    // The third row has two non-null objects, but the first is a string: the image must also be of
    // the right type.
    platform::Id image, second;
  } halves[] = {{image, nullptr}, {nullptr, platform::str("second")}, {platform::str("not an image"), platform::str("s")}};
  for (const auto& half : halves) {
    gCalls.image = half.image;
    gCalls.second = half.second;
    Ref<platform::Image> loaded = QMWidgetAssetImage(kQMWidgetAssetMedia);
    ASSERT_TRUE(loaded);
    // The first row does offer this image, so getting it back would mean half an answer was
    // accepted.
    EXPECT_NE(loaded, image);
    EXPECT_EQ(widgetsupport::qm_imageName(*loaded)->utf8(), "qm_icon_media_pano_outline_24");
    EXPECT_FALSE(QMWidgetAssetImage(777));
  }
}

TEST_F(AssetOverride, SecondFunctionResultNeedsAnObjectAndASize) {
  const platform::Id object = platform::str("object");
  // One non-zero side is enough: 5 by 0 and 0 by -2 are kept, while 0 by 0 is dropped even with an
  // object.
  struct Case {
    platform::Id object;
    double width, height;
    bool kept;
  } cases[] = {{object, 3, 4, true}, {object, 5, 0, true}, {object, 0, -2, true},
               {object, 0, 0, false}, {nullptr, 3, 4, false}};
  for (const auto& c : cases) {
    gCalls.sized = {c.object, c.width, c.height};
    QMWidgetAssetObjectAndSize result = QMWidgetAssetSecondFunctionResult(11, 22, UINTPTR_MAX);
    EXPECT_EQ(gCalls.arguments[0], 11u);
    EXPECT_EQ(gCalls.arguments[1], 22u);
    EXPECT_EQ(gCalls.arguments[2], UINTPTR_MAX);
    EXPECT_EQ(gCalls.indexDuringCall, 3);
    if (c.kept) {
      EXPECT_EQ(result.object, object);
      EXPECT_EQ(result.width, c.width);
      EXPECT_EQ(result.height, c.height);
    } else {
      // A refused result is blanked as a whole: the null-object row offered 3 by 4, yet both sides
      // must read 0.
      EXPECT_FALSE(result.object);
      EXPECT_EQ(result.width, 0);
      EXPECT_EQ(result.height, 0);
    }
  }
}

TEST_F(AssetOverride, PluginIndexIsRestoredWhenTheCallThrows) {
  gCalls.throws = true;
  // 42 differs from the idle -1, so the last check tells restoring the previous index from merely
  // resetting it.
  XPluginsCurrentPluginIndexScope outer(42);  // a plug-in calling in
  EXPECT_THROW((void)QMWidgetAssetSecondFunctionResult(1, 2, 3), std::runtime_error);
  EXPECT_EQ(gCalls.indexDuringCall, 3);
  EXPECT_EQ(XPluginsCurrentPluginIndex, 42);
}

TEST_F(AssetOverride, ColourTokensReplaceTheDefaults) {
  gCalls.feedPost = platform::Color::rgb(1, 0, 0, 1);
  gCalls.other = platform::Color::rgb(0, 1, 0, 1);
  EXPECT_EQ(QMThumbnailPlaceholderColor(UploadStatusLiveActivityShareType::lmrFeedPost), gCalls.feedPost);
  EXPECT_EQ(QMThumbnailPlaceholderColor(UploadStatusLiveActivityShareType::stories), gCalls.other);
  // A token that gives no colour leaves the default.
  gCalls.other = nullptr;
  // The same share type gave green just above, so this also shows that the earlier token colour is
  // not kept.
  Ref<platform::Color> fallback = QMThumbnailPlaceholderColor(UploadStatusLiveActivityShareType::stories);
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->isEqual(*QMThumbnailPlaceholderDefaultColor(UploadStatusLiveActivityShareType::stories, false, false)));
}

}  // namespace
}  // namespace asset_test
