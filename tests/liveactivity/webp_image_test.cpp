// The WebP wrapper over files written by libwebpmux: frames at their own sizes, durations, loop
// count, premultiplied pixels, the scale, and the limits that refuse hostile files.
#include "liveactivity/webp_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/files/file_system.h"
#include "platform/images/color_fixture.h"

namespace {

using platform::Data;
using platform::Ref;

std::vector<uint8_t> fixture(const std::string& name) {
  std::optional<std::string> bytes = platform::fs::readFile(std::string(KV_TEST_FIXTURES) + "/webp/" + name, {.maxBytes = 1 << 30});
  EXPECT_TRUE(bytes) << name;
  return bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>{};
}

Ref<KVWebPImage> decode(const std::vector<uint8_t>& bytes, double scale = 1) {
  return KVWebPImage::initWithData(bytes.data(), bytes.size(), scale);
}

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
void put24(uint8_t* p, uint32_t v) {
  p[0] = v & 255;
  p[1] = (v >> 8) & 255;
  p[2] = (v >> 16) & 255;
}

/// An animation of `count` copies of `frameFile`'s only frame (as ANMF chunks at 0,0) on a
/// canvas of the frame's size.
std::vector<uint8_t> repeatedFrames(const std::vector<uint8_t>& frameFile, uint32_t width, uint32_t height, size_t count) {
  const std::vector<uint8_t> bitstream(frameFile.begin() + 12, frameFile.end());  // the VP8L chunk
  std::vector<uint8_t> body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0x02, 0, 0, 0};
  body.resize(body.size() + 6);
  put24(&body[body.size() - 6], width - 1);
  put24(&body[body.size() - 3], height - 1);
  const uint8_t anim[] = {'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  body.insert(body.end(), anim, anim + sizeof anim);
  std::vector<uint8_t> anmf = {'A', 'N', 'M', 'F', 0, 0, 0, 0};
  const uint32_t anmfSize = 16 + static_cast<uint32_t>(bitstream.size());
  std::memcpy(&anmf[4], &anmfSize, 4);
  anmf.resize(anmf.size() + 16);
  put24(&anmf[8 + 6], width - 1);
  put24(&anmf[8 + 9], height - 1);
  put24(&anmf[8 + 12], 100);
  anmf.insert(anmf.end(), bitstream.begin(), bitstream.end());
  for (size_t i = 0; i < count; ++i) body.insert(body.end(), anmf.begin(), anmf.end());
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
  const uint32_t riffSize = static_cast<uint32_t>(body.size());
  std::memcpy(&file[4], &riffSize, 4);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

TEST(WebPImage, AnimatedFramesStandAloneAtTheirOwnSizes) {
  Ref<KVWebPImage> image = decode(fixture("animated.webp"), 2);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->isAnimated());
  EXPECT_EQ(image->loopCount(), 3u);
  EXPECT_DOUBLE_EQ(image->frameDuration(), 0.08);
  EXPECT_DOUBLE_EQ(image->totalDuration(), 0.3);
  EXPECT_DOUBLE_EQ(image->scale(), 2);
  EXPECT_EQ(image->size().width, 32);
  EXPECT_EQ(image->size().height, 24);
  ASSERT_EQ(image->frames().size(), 3u);
  const std::pair<size_t, size_t> pixels[] = {{32, 24}, {20, 20}, {64, 48}};
  const double colour[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (size_t i = 0; i < 3; ++i) {
    const platform::Image& frame = *image->frames()[i];
    EXPECT_EQ(frame.layout().width, pixels[i].first) << i;
    EXPECT_EQ(frame.layout().height, pixels[i].second) << i;
    EXPECT_DOUBLE_EQ(frame.scale(), 2);
    EXPECT_TRUE(frame.isSurfaceLayout());
    double rgba[4];
    ASSERT_TRUE(frame.readPixel(frame.layout().width - 1, frame.layout().height - 1, rgba));
    for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(rgba[c], colour[i][c]) << i << " " << c;
  }
}

TEST(WebPImage, FramesThatDoNotDecodeAreLeftOut) {
  std::vector<uint8_t> file = fixture("animated.webp");
  // The second frame's VP8L signature byte, after its ANMF header and the VP8L chunk header.
  size_t pos = 12, anmf = 0;
  while (pos + 8 <= file.size()) {
    if (std::memcmp(&file[pos], "ANMF", 4) == 0 && ++anmf == 2) break;
    pos += 8 + ((le32(&file[pos + 4]) + 1) & ~1u);
  }
  ASSERT_EQ(anmf, 2u);
  const size_t vp8l = pos + 8 + 16;
  ASSERT_EQ(std::memcmp(&file[vp8l], "VP8L", 4), 0);
  // The header (signature, size, alpha, version) stays, so the container still reads; the
  // entropy-coded image after it becomes all ones, which does not decode.
  const size_t end = vp8l + 8 + le32(&file[vp8l + 4]);
  for (size_t i = vp8l + 8 + 5; i < end; ++i) file[i] = 0xFF;
  Ref<KVWebPImage> image = decode(file);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->frames().size(), 2u);
  EXPECT_EQ(image->frames()[1]->layout().width, 64u);
  EXPECT_DOUBLE_EQ(image->totalDuration(), 0.18) << "the dropped frame's time is not shown";
  EXPECT_DOUBLE_EQ(image->frameDuration(), 0.08);
}

TEST(WebPImage, AnimatedImageLastsTheSumOfItsFrames) {
  for (const char* name : {"three-100ms.webp", "animated.webp"}) {
    auto bytes = fixture(name);
    Ref<platform::Image> image = kv_imageWithWebPData(std::make_shared<Data>(bytes), 1);
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->images().size(), 3u) << name;
    EXPECT_DOUBLE_EQ(image->duration(), 0.3) << name;
    EXPECT_EQ(image->layout().width, image->images().front()->layout().width) << "draws as its first frame";
  }
}

TEST(WebPImage, StillImageIsItsOnlyFrame) {
  Ref<KVWebPImage> webp = decode(fixture("still.webp"), 3);
  ASSERT_TRUE(webp);
  EXPECT_FALSE(webp->isAnimated());
  EXPECT_NEAR(webp->size().width, 40 / 3.0, 1e-12);
  Ref<platform::Image> image = kv_imageWithWebPData(std::make_shared<Data>(fixture("still.webp")), 3);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->images().empty());
  EXPECT_EQ(image->layout().width, 40u);
  EXPECT_EQ(image->layout().alphaInfo, platform::AlphaInfo::NoneSkipFirst) << "a frame without alpha is opaque";
}

TEST(WebPImage, PixelsArePremultipliedBGRA) {
  Ref<KVWebPImage> image = decode(fixture("still-alpha.webp"));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->frames().size(), 1u);
  const platform::Image& frame = *image->frames().front();
  EXPECT_EQ(frame.layout().alphaInfo, platform::AlphaInfo::PremultipliedFirst);
  const uint8_t* red = frame.bytes().data();  // left half: red at alpha 128
  EXPECT_EQ(red[0], 0);
  EXPECT_EQ(red[1], 0);
  EXPECT_NEAR(red[2], 128, 1);
  EXPECT_EQ(red[3], 128);
  const uint8_t* clear = frame.bytes().data() + 4 * 4;
  EXPECT_EQ(clear[0] | clear[1] | clear[2] | clear[3], 0);
}

// A file that embeds a colour profile (Display P3) is drawn in sRGB, as littlecms converts it.
TEST(WebPImage, EmbeddedProfilesAreDrawnInSRGB) {
  const std::vector<uint8_t> p3 = color_fixture::displayP3Profile();
  Ref<KVWebPImage> image = decode(color_fixture::webpWithProfile(8, 4, {230, 20, 40}, p3));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->frames().size(), 1u);
  double rgba[4];
  ASSERT_TRUE(image->frames().front()->readPixel(5, 2, rgba));
  const std::array<uint8_t, 3> expected = color_fixture::toSRGB(p3, {230, 20, 40});
  for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(rgba[channel] * 255, expected[channel], 1) << channel;
}

TEST(WebPImage, RefusesWhatIsNotAUsableWebP) {
  const auto animated = fixture("animated.webp");
  std::vector<uint8_t> truncated(animated.begin(), animated.begin() + animated.size() / 2);
  std::vector<uint8_t> noise(300);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7919 >> 3);
  std::vector<uint8_t> empty;
  for (const std::vector<uint8_t>* bytes : {&truncated, &noise, &empty}) EXPECT_FALSE(decode(*bytes)) << bytes->size();
  EXPECT_FALSE(kv_imageWithWebPData(nullptr, 1));
  // The scale divides the canvas: only a finite positive one makes sense.
  for (double scale : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(decode(animated, scale)) << scale;
    EXPECT_FALSE(kv_imageWithWebPData(std::make_shared<Data>(animated), scale)) << scale;
  }
}

TEST(WebPImage, LimitsRefuseBeforeDecoding) {
  const auto animated = fixture("animated.webp");
  ASSERT_EQ(std::string(animated.begin() + 12, animated.begin() + 16), "VP8X");
  // A canvas one pixel wider or taller than the limit.
  for (size_t offset : {24u, 27u}) {
    std::vector<uint8_t> wide = animated;
    put24(&wide[offset], kKVWebPMaxSide);  // stored as size − 1
    EXPECT_FALSE(decode(wide)) << offset;
    put24(&wide[offset], kKVWebPMaxSide - 1);
    EXPECT_TRUE(decode(wide)) << "exactly at the limit";
  }
  // Input larger than the limit, whatever it holds.
  std::vector<uint8_t> large = animated;
  large.resize(kKVWebPMaxInputBytes + 1);
  EXPECT_FALSE(decode(large));

  const auto small = fixture("still.webp");  // a 40 × 30 VP8L picture
  ASSERT_EQ(std::memcmp(&small[12], "VP8L", 4), 0);
  Ref<KVWebPImage> many = decode(repeatedFrames(small, 40, 30, kKVWebPMaxFrames));
  ASSERT_TRUE(many) << "at the frame limit";
  EXPECT_EQ(many->frames().size(), kKVWebPMaxFrames);
  EXPECT_FALSE(decode(repeatedFrames(small, 40, 30, kKVWebPMaxFrames + 1)));

  // Frames of the largest side, more of them than the pixel budget allows (4 fit, 5 do not).
  const auto side = fixture("side-4096.webp");
  EXPECT_FALSE(decode(repeatedFrames(side, 4096, 4096, 5)));
}

}  // namespace
