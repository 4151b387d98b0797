// Image-URL parameter texts come from URLs: each accepted form must read exactly, and every
// malformed one must be refused whole.
#include "liveactivity/dynamic_image_url.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using QuilletDynamicImageURLStringUtils::CSTPParam;
using QuilletDynamicImageURLStringUtils::CTPParam;

// Runs tables of texts through two parsers, and viewport sizes through a picker that chooses from
// a list of widths. A parser's withString result tests false when the text is refused, so accepted
// rows check the parsed fields and refused rows only that emptiness. The picker instead answers an
// unusable viewport with a zero size.
TEST(DynamicImageURLTest, MaxSizeParameter) {
  auto param = CSTPParam::withString("mx1080x1920");
  ASSERT_TRUE(param);
  EXPECT_EQ(param->size(), (platform::Size{1080, 1920}));
  // Exponents and a plus sign are read as part of the number: 1.5e2 is 150 and +2 is 2.
  EXPECT_EQ(CSTPParam::withString("mx1.5e2x+2")->size(), (platform::Size{150, 2}));
  // 1e400 is too large for a double, and mx10mx5 shrinks to 105, which has no x left to split on.
  for (const char* refused : {"1080x1920", "mx0x5", "mx1080x19x20", "mx", "mx1x", "mxx1x2", "mx-1x5", "mxnanx5",
                              "mxinfx5", "mx0x1p3x5", "mx 1x5", "mx1e400x5", "mx10mx5", "Mx1x2"}) {
    EXPECT_FALSE(CSTPParam::withString(refused)) << refused;
  }
  // Every "mx" is removed before the split, not only the prefix.
  EXPECT_EQ(CSTPParam::withString("mx10xmx5")->size(), (platform::Size{10, 5}));
}

TEST(DynamicImageURLTest, SizeAndQualityParameter) {
  struct Case {
    const char* text;
    int64_t mode;  // 2: no size
    double width, height;
    int64_t quality;  // 0: none
  };
  for (const Case& c : {Case{"p1080x1920", 1, 1080, 1920, 0}, Case{"s640x640_q75", 0, 640, 640, 75},
                        Case{"q80", 2, 0, 0, 80}, Case{"q75_p1080x1920", 1, 1080, 1920, 75},
                        Case{"q+100", 2, 0, 0, 100}, Case{"s1x1", 0, 1, 1, 0}}) {
    auto param = CTPParam::withString(c.text);
    ASSERT_TRUE(param) << c.text;
    EXPECT_EQ(param->sizeMode(), c.mode) << c.text;
    if (c.mode == 2) {
      EXPECT_FALSE(param->size()) << c.text;
    } else {
      EXPECT_EQ(param->size()->size, (platform::Size{c.width, c.height})) << c.text;
    }
    // An absent quality is mapped to 0, which cannot be mistaken for a parsed one because the
    // refused texts include a q0.
    EXPECT_EQ(param->quality() ? param->quality()->value : 0, c.quality) << c.text;
  }
  for (const char* refused : {"", "p1080x1920_q0", "q101", "p1x1_s2x2", "p1080x1920_w5", "a_b_c", "q75_q80", "q",
                              "q-5", "q+-5", "q7.5", "p1x", "px1", "p0x10", "pinfxinf", "pnanx1", "p0x1Ax5",
                              "p1x1_", "_q5", "p1x1_q5_"}) {
    EXPECT_FALSE(CTPParam::withString(refused)) << refused;
  }
}

TEST(DynamicImageURLTest, SmartFetchSize) {
  const std::vector<int64_t> allowlist{320, 640, 1080};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    platform::Size viewport;
    double side;
  };
  // For 300 by 500 the answer is 640, since 320 would not cover the side of 500. 640.9 still gives
  // 640, so its fraction does not push it up to 1080. The last row is 2 to the 63rd, one past the
  // int64_t maximum.
  for (const Case& c : {Case{{300, 500}, 640}, Case{{2000, 100}, 1080}, Case{{0, 500}, 0}, Case{{640.9, 1}, 640},
                        Case{{-1, 5}, 0}, Case{{inf, 5}, 0}, Case{{NAN, 5}, 0}, Case{{1e300, 5}, 0},
                        Case{{9223372036854775808.0, 5}, 0}}) {
    EXPECT_EQ(QuilletSmartFetchUtils::scaleWithViewPortSizeInPixels(c.viewport, allowlist),
              (platform::Size{c.side, c.side}))
        << c.viewport.width << " x " << c.viewport.height;
  }
  EXPECT_EQ(QuilletSmartFetchUtils::scaleWithViewPortSizeInPixels({300, 500}, {}), (platform::Size{0, 0}));
  // An unsorted list is walked in its own order.
  EXPECT_EQ(QuilletSmartFetchUtils::scaleWithViewPortSizeInPixels({300, 500}, {1080, 320, 640}),
            (platform::Size{1080, 1080}));
}

}  // namespace
