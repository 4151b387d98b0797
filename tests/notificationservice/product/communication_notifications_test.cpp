// The two content changes of the product mutator: communication notifications (sender and avatar
// from the payload) and image attachments downloaded from a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#include "notificationservice/communication_notifications.h"
#include "notificationservice/product/product_test_support.h"
#include "notificationservice/product_mutator.h"
#include "platform/app/container_folders.h"
#include "platform/dispatch/queue.h"
#include "platform/files/file_system.h"
#include "platform/formats/image_signature.h"
#include "platform/images/color_fixture.h"
#include "platform/images/image.h"
#include "platform/images/jpeg_fixture.h"
#include "platform/images/png_fixture.h"
#include "platform/objects/uuid.h"
#include "platform/process/diagnostics.h"
#include "platform/process/resource_exhaustion.h"
#include "platform/urlsession/loopback_http_server.h"
#include "tests/platform/images/reference_pictures.h"

namespace {

using platform::dict;
using platform::Ref;
using producttest::MutatorRun;
using producttest::ProductMutatorTest;
using testsupport::LoopbackHTTPServer;

std::string pngBytes() {
  std::vector<uint8_t> rgba(3 * 2 * 4, 0x7F);
  auto png = platform::DecodedImage(3, 2, rgba).pngData();
  return std::string(png->bytes().begin(), png->bytes().end());
}

/// The diagnostic lines reported while it lives (from any thread).
class ReportedLines {
 public:
  ReportedLines() {
    platform::setDiagnosticSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~ReportedLines() { platform::setDiagnosticSinkForTesting({}); }
  /// The lines reported so far, forgotten.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

Ref<platform::Dictionary> messagePush(const platform::Id& alert, const char* avatar) {
  auto payload = platform::MutableDictionary::make();
  payload->setObject(dict({{"alert", alert}}), "aps");
  payload->setObject(platform::str("text_post_app_msg"), "c");
  payload->setObject(platform::str("p1"), "pi");
  payload->setObject(platform::str("123"), "u");
  if (avatar) payload->setObject(platform::str(avatar), "a");
  return payload;
}

TEST_F(ProductMutatorTest, MessagePushBecomesAMessageFromTheSender) {
  LoopbackHTTPServer server;
  struct Case {
    const char* what;
    Ref<platform::Dictionary> payload;
    const char* sender;
  };
  const std::string avatar = "https://cdn.example.com/a.jpg";
  auto withImage = platform::cast<platform::MutableDictionary>(messagePush(dict({{"title", "Ana"}}), avatar.c_str())->mutableCopy());
  withImage->setObject(platform::str(server.url("/image.png")), "i");  // the message route wins: not fetched
  auto communicationSwitch = platform::cast<platform::MutableDictionary>(messagePush(platform::str("hi"), avatar.c_str())->mutableCopy());
  communicationSwitch->setObject(platform::str("other"), "c");
  communicationSwitch->setObject(platform::boolean(true), "cs");
  const Case cases[] = {
      {"title names the sender", messagePush(dict({{"title", "Ana"}, {"body", "hi"}}), avatar.c_str()), "Ana"},
      {"no title: the host app's name", messagePush(dict({{"body", "hi"}}), avatar.c_str()), "Nolvo"},
      {"alert as text", messagePush(platform::str("hi"), avatar.c_str()), "Nolvo"},
      {"message route wins over the image", withImage, "Ana"},
      {"cs true selects it too", communicationSwitch, "Nolvo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MutatorRun run(c.payload);
    lumoraMutatorRun(run.pluginContent());
    ASSERT_TRUE(run.waitForCompletion());
    auto context = run.delivered()->communicationContext();
    ASSERT_TRUE(context);
    EXPECT_TRUE(platform::isEqual(context->objectForKey("senderDisplayName"), platform::str(c.sender)));
    EXPECT_TRUE(platform::isEqual(context->objectForKey("senderImageURL"), platform::str(avatar)));
    EXPECT_TRUE(run.delivered()->attachments().empty());
    EXPECT_EQ(run.completions(), 1);
  }
  EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(ProductMutatorTest, MessagePushWithoutWhatItNeedsIsDeliveredUnchangedAtOnce) {
  auto noAps = platform::cast<platform::MutableDictionary>(messagePush(platform::str("hi"), "https://x.example/a.png")->mutableCopy());
  noAps->removeObjectForKey("aps");
  auto textCs = dict({{"aps", dict({{"alert", "hi"}})}, {"a", "https://x.example/a.png"}, {"cs", "true"}});
  const Ref<platform::Dictionary> payloads[] = {
      messagePush(dict({{"title", "Ana"}}), nullptr),  // no avatar
      messagePush(dict({{"title", "Ana"}}), ""),       // empty avatar URL
      messagePush(dict({{"title", "Ana"}}), "file:///etc/passwd"),  // only web avatars are kept
      messagePush(dict({{"title", "Ana"}}), "data:image/png;base64,AAAA"),
      noAps,
      textCs,  // "cs" as text does not select the message route; no "i": plain delivery
  };
  for (const auto& payload : payloads) {
    MutatorRun run(payload);
    lumoraMutatorRun(run.pluginContent());
    EXPECT_EQ(run.completions(), 1) << platform::describe(payload);  // before returning
    ASSERT_TRUE(run.delivered());
    EXPECT_FALSE(run.delivered()->communicationContext());
    EXPECT_TRUE(run.delivered()->isEqual(*run.original()));
  }
}

TEST_F(ProductMutatorTest, ImageIsAttachedAsAPNGFileOfItsOwn) {
  LoopbackHTTPServer server;
  server.on("/image.png", LoopbackHTTPServer::ok(pngBytes(), "image/png"));
  MutatorRun run(dict({{"aps", dict({{"alert", "hi"}})}, {"i", server.url("/image.png")}, {"pi", "p1"}, {"u", "123"}}));
  lumoraMutatorRun(run.pluginContent());
  ASSERT_TRUE(run.waitForCompletion());
  EXPECT_EQ(run.completions(), 1);
  const auto& attachments = run.delivered()->attachments();
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]->identifier(), "profile_picture");
  EXPECT_EQ(attachments[0]->type(), "public.png");
  const std::string path = attachments[0]->path();
  const std::string name = platform::fs::lastPathComponent(path);
  EXPECT_EQ(platform::fs::deletingLastPathComponent(path) + "/", platform::fs::temporaryDirectory());
  ASSERT_GT(name.size(), 4u);
  EXPECT_EQ(name.substr(name.size() - 4), ".png");
  EXPECT_TRUE(platform::isUUIDString(name.substr(0, name.size() - 4)));
  auto bytes = platform::fs::readFile(path, {.maxBytes = 1 << 30});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Shown once and let go, the picture is deflated for time: the zlib header of its IDAT stream
  // names the fastest compression (FLEVEL 0), which a kept picture's level does not.
  const size_t idat = bytes->find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  ASSERT_GE(bytes->size(), idat + 6);
  const auto cmf = static_cast<uint8_t>((*bytes)[idat + 4]);
  const auto flg = static_cast<uint8_t>((*bytes)[idat + 5]);
  EXPECT_EQ(cmf & 0x0F, 8) << "not deflate";
  EXPECT_EQ((cmf * 256 + flg) % 31, 0) << "not a zlib header";
  EXPECT_EQ(flg >> 6, 0) << "FLEVEL " << (flg >> 6) << ": not deflated at the fastest level";
  EXPECT_EQ(producttest::eventsNamed("qm_notification_will_display").size(), 1u);
}

// The attached PNG keeps the photo's colours: a Display P3 photo's profile goes into its iCCP chunk
// byte for byte, with the values it stores (a PNG's and a JPEG's, the JPEG written row by row); a
// progressive photo whose middle scan lost a few bytes and an animated PNG of 600 frames are
// attached (the animation's first frame). Grey photos with a grey profile and a CMYK photo with a
// printer's profile are attached converted to sRGB, as littlecms converts them, with no profile.
TEST_F(ProductMutatorTest, AttachedImagesKeepTheirColours) {
  const std::vector<uint8_t> p3 = color_fixture::displayP3Profile();
  const std::vector<uint8_t> grey = color_fixture::grayProfile(2.2);
  const std::vector<uint8_t> linear = color_fixture::grayProfile(1.0);
  const std::vector<uint8_t> press = color_fixture::twoIntentTableProfile(cmsSigCmykData, INTENT_PERCEPTUAL);
  const uint8_t dark = 16;
  const uint8_t middle = 128;
  const uint8_t inks[4] = {30, 200, 40, 20};  // mostly magenta
  const std::array<uint8_t, 3> red = {230, 20, 40};
  const auto apng = png_fixture::animation(600, 64, 48);
  const auto text = [](const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
  struct Case {
    const char* name;
    std::string body;
    bool profile;
    std::vector<uint8_t> converted = {};  // R, G, B littlecms gives for a grey or CMYK photo
  };
  const Case cases[] = {
      {"/p3.png", text(color_fixture::pngWithProfile(64, 48, red, p3)), true},
      {"/p3.jpg", text(color_fixture::jpegWithProfile(64, 48, red, p3)), true},
      {"/damaged.jpg",
       text(jpeg_fixture::withBytesLostInMiddleScan(jpeg_fixture::detailedProgressiveJPEG(64, 48), 3)), false},
      {"/animated.png", text(png_fixture::pngFile(64, 48, 8, 2, png_fixture::samples8({230, 20, 40}, 64 * 48),
                                                  apng.first, apng.second)), false},
      {"/grey.jpg", text(color_fixture::grayJPEGWithProfile(64, 48, dark, grey)), false,
       color_fixture::toSRGB(grey, TYPE_GRAY_8, &dark, 1, INTENT_PERCEPTUAL)},
      {"/grey-linear.png", text(color_fixture::grayPNGWithProfile(64, 48, middle, linear)), false,
       color_fixture::toSRGB(linear, TYPE_GRAY_8, &middle, 1, INTENT_PERCEPTUAL)},
      {"/magenta.jpg", text(jpeg_fixture::inksJPEG(64, 48, inks, JCS_CMYK, true, press)), false,
       color_fixture::toSRGB(press, TYPE_CMYK_8, inks, 1, INTENT_PERCEPTUAL)},
  };
  LoopbackHTTPServer server;
  for (const Case& c : cases) server.on(c.name, LoopbackHTTPServer::ok(c.body, "image/png"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MutatorRun run(dict({{"aps", dict({{"alert", "hi"}})}, {"i", server.url(c.name)}, {"pi", "p1"}, {"u", "123"}}));
    lumoraMutatorRun(run.pluginContent());
    ASSERT_TRUE(run.waitForCompletion());
    const auto& attachments = run.delivered()->attachments();
    ASSERT_EQ(attachments.size(), 1u);
    const Ref<platform::DecodedImage> attached =
        platform::DecodedImage::imageWithContentsOfFile(attachments[0]->path(), 1u << 20);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->width(), 64u);
    ASSERT_EQ(attached->colorProfile() != nullptr, c.profile);
    if (c.profile) {
      EXPECT_EQ(*attached->colorProfile(), p3);
      for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(attached->rgba()[channel], red[channel], 3) << channel;
    }
    for (size_t i = 0; !c.converted.empty() && i < attached->rgba().size(); i += 4 * 97) {
      for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(attached->rgba()[i + channel], c.converted[channel], 4) << i;
    }
  }
}

// Pictures are attached as Pillow draws them: a photo whose file names an orientation (a JPEG's
// EXIF 6 or 8, a TIFF's tag) turned as ImageOps.exif_transpose turns it, so a notification never
// shows it on its side; a TIFF of separate sample planes and one of JPEG-compressed tiles read.
TEST_F(ProductMutatorTest, AttachedPicturesAreDrawnAsPillowDrawsThem) {
  struct Case {
    const char* name;
    const char* type;
    double maxMean;
  };
  const Case cases[] = {{"exif6.jpg", "image/jpeg", 3},
                        {"exif8.jpg", "image/jpeg", 3},
                        {"orient6.tif", "image/tiff", 3},
                        {"planar.tif", "image/tiff", 2},
                        {"jpeg-tiles.tif", "image/tiff", 2}};
  LoopbackHTTPServer server;
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = reference_pictures::bytes(c.name);
    server.on(std::string("/") + c.name, LoopbackHTTPServer::ok(std::string(bytes.begin(), bytes.end()), c.type));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MutatorRun run(dict({{"aps", dict({{"alert", "hi"}})}, {"i", server.url(std::string("/") + c.name)}, {"pi", "p1"}, {"u", "123"}}));
    lumoraMutatorRun(run.pluginContent());
    ASSERT_TRUE(run.waitForCompletion());
    const auto& attachments = run.delivered()->attachments();
    ASSERT_EQ(attachments.size(), 1u);
    const Ref<platform::DecodedImage> attached =
        platform::DecodedImage::imageWithContentsOfFile(attachments[0]->path(), 1u << 20);
    ASSERT_TRUE(attached);
    EXPECT_LE(reference_pictures::difference(*attached, reference_pictures::shown(c.name)).mean, c.maxMean);
  }
}

TEST_F(ProductMutatorTest, FailedAttachmentsDeliverTheContentUnchangedOnce) {
  LoopbackHTTPServer server;
  server.on("/page", LoopbackHTTPServer::ok("<html>not an image</html>", "text/html"));
  server.on("/broken.png", LoopbackHTTPServer::ok(pngBytes().substr(0, 30), "image/png"));
  // Error pages are no images even when their body is one.
  server.on("/404.png", {"HTTP/1.0 404 Not Found\r\nContent-Type: image/png\r\nContent-Length: " +
                             std::to_string(pngBytes().size()) + "\r\n\r\n" + pngBytes()});
  server.on("/500.png", {"HTTP/1.0 500 Internal Server Error\r\nContent-Length: " + std::to_string(pngBytes().size()) +
                             "\r\n\r\n" + pngBytes()});
  // A tiny PNG that declares 4898×4898: refused from its header, before any pixel memory.
  std::string bomb = pngBytes().substr(0, 33);
  for (int offset : {16, 20}) {
    bomb[offset] = 0;
    bomb[offset + 1] = 0;
    bomb[offset + 2] = 0x13;
    bomb[offset + 3] = 0x22;
  }
  server.on("/bomb.png", LoopbackHTTPServer::ok(bomb, "image/png"));
  // A progressive JPEG of 3072 × 3072 (little to send, 27 MB of coefficients to decode, over the
  // decode bound): refused before its decoder takes them.
  server.on("/progressive.jpg", LoopbackHTTPServer::ok(
      [] { auto bytes = jpeg_fixture::jpegOf(3072, 3072, true); return std::string(bytes.begin(), bytes.end()); }(),
      "image/jpeg"));
  // A host that refuses the connection: a loopback port whose server has stopped.
  const std::string refusing = LoopbackHTTPServer().url("/a.png");
  struct Case {
    std::string url;
    std::string reason;  // in the one line that tells it
  };
  const Case cases[] = {
      {server.url("/page"), "a file that is no " + platform::imageFormatNames() + " image"},
      {server.url("/missing"), "status 404"},
      {server.url("/broken.png"), "a PNG cut short after"},
      {server.url("/404.png"), "status 404"},
      {server.url("/500.png"), "status 500"},
      {server.url("/bomb.png"), "a PNG cut short after"},  // its header ends before the data
      {server.url("/progressive.jpg"), "progressive JPEG of 3,072 x 3,072 pixels needs"},
      {refusing, "connect"},
      {"file:///etc/passwd", "not an http or https URL"},
      {"ftp://127.0.0.1/a.png", "not an http or https URL"},
  };
  ReportedLines reported;
  for (const Case& c : cases) {
    MutatorRun run(dict({{"aps", dict({{"alert", "hi"}})}, {"i", c.url}}));
    lumoraMutatorRun(run.pluginContent());
    ASSERT_TRUE(run.waitForCompletion()) << c.url;
    EXPECT_EQ(run.completions(), 1) << c.url;
    EXPECT_TRUE(run.delivered()->isEqual(*run.original())) << c.url;
    // One line names the image and says why it is left out.
    const std::vector<std::string> lines = reported.take();
    ASSERT_EQ(lines.size(), 1u) << c.url;
    EXPECT_NE(lines[0].find("image " + c.url + " left out: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
  // "i" that is empty, not text or not a web URL starts no download: delivered before the run
  // returns; only the text that is no web URL is told.
  for (const platform::Id& image : {platform::Id(platform::str("")), platform::Id(platform::num(5)),
                                    platform::Id(platform::str("file:///etc/passwd"))}) {
    MutatorRun run(dict({{"aps", dict({{"alert", "hi"}})}, {"i", image}}));
    lumoraMutatorRun(run.pluginContent());
    EXPECT_EQ(run.completions(), 1);
    EXPECT_EQ(reported.take().size(), platform::cast<platform::String>(image) && !platform::cast<platform::String>(image)->empty() ? 1u : 0u);
  }
  // An avatar that is no web URL is told too; the message is delivered unchanged.
  MutatorRun avatar(messagePush(dict({{"title", "Ana"}}), "file:///etc/passwd"));
  lumoraMutatorRun(avatar.pluginContent());
  ASSERT_TRUE(avatar.waitForCompletion());
  const std::vector<std::string> lines = reported.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("avatar file:///etc/passwd left out: not an http or https URL"), std::string::npos) << lines[0];
}

TEST_F(ProductMutatorTest, ImagesBeyondTheBitmapBoundAreNotAttachedAndNoDownloadIsLeft) {
  // 1024×1024 is the most a bitmap may hold (4 MB). A PNG of one row more is attached scaled down
  // as its rows are decoded; an interlaced one, whose passes are gathered whole, is not. No run
  // leaves its downloaded file behind.
  LoopbackHTTPServer server;
  const uint8_t grey[3] = {0x40, 0x40, 0x40};
  const auto rows = [](uint32_t height) {
    const auto png = platform::DecodedImage(1024, height, std::vector<uint8_t>(size_t{1024} * height * 4, 0x40)).pngData();
    return std::vector<uint8_t>(png->bytes().begin(), png->bytes().end());
  };
  const struct {
    const char* name;
    std::vector<uint8_t> png;
    size_t attachments;
  } cases[] = {
      {"1024.png", rows(1024), 1},
      {"1025.png", rows(1025), 1},
      {"interlaced-1024.png", png_fixture::interlacedPNG(1024, 1024, grey), 1},
      {"interlaced-1025.png", png_fixture::interlacedPNG(1024, 1025, grey), 0},
  };
  for (const auto& c : cases) {
    server.on(std::string("/") + c.name, LoopbackHTTPServer::ok(std::string(c.png.begin(), c.png.end()), "image/png"));
    MutatorRun run(dict({{"aps", dict({{"alert", "hi"}})}, {"i", server.url(std::string("/") + c.name)}}));
    lumoraMutatorRun(run.pluginContent());
    ASSERT_TRUE(run.waitForCompletion());
    EXPECT_EQ(run.delivered()->attachments().size(), c.attachments) << c.name;
  }
  auto names = platform::fs::contentsOfDirectory(platform::fs::temporaryDirectory());
  ASSERT_TRUE(names);
  for (const std::string& name : *names) EXPECT_EQ(name.find("CFNetworkDownload_"), std::string::npos) << name;
}

// A download still under way when the extension's time ends is told once, naming the image; when
// it ends later nothing more is told, and the content is delivered once all the same.
TEST_F(ProductMutatorTest, ImageDownloadCutOffByTheExtensionsTimeIsToldOnce) {
  auto slowHost = std::make_unique<LoopbackHTTPServer>();
  slowHost->on("/slow.png", {"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1000\r\n\r\n", false, 1000,
                             std::chrono::milliseconds(1000)});
  const std::string url = slowHost->url("/slow.png");
  ReportedLines reported;
  EXPECT_FALSE(reportImageDownloadsCutOff());  // none under way: nothing to tell
  EXPECT_TRUE(reported.take().empty());
  MutatorRun run(dict({{"aps", dict({{"alert", "hi"}})}, {"i", url}}));
  lumoraMutatorRun(run.pluginContent());
  while (slowHost->requestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(reportImageDownloadsCutOff());   // the caller then says nothing more of the hand-over
  EXPECT_FALSE(reportImageDownloadsCutOff());  // told once
  std::vector<std::string> lines = reported.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("image " + url + " left out: its download did not end within the extension's time"),
            std::string::npos)
      << lines[0];
  slowHost.reset();  // the download fails once its host is gone
  ASSERT_TRUE(run.waitForCompletion());
  EXPECT_EQ(run.completions(), 1);
  EXPECT_TRUE(reported.take().empty());
}

// The image step with no thread to be had for its work: the image counts as under way from the
// moment the step takes it, so the content handed over for lack of threads (as Pushmend's hand-over
// does it) goes without the image, and one line names it.
TEST_F(ProductMutatorTest, AnImageWhoseWorkGetsNoThreadIsToldWhenTheContentIsHandedOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoopbackHTTPServer server;
  server.on("/image.png", LoopbackHTTPServer::ok(pngBytes(), "image/png"));
  EXPECT_EXIT(
      {
        platform::setLackOfResourcesHandOver([] {
          reportImageDownloadsCutOff(ImageCutOff::byResources);
          std::fputs("handed over\n", stderr);
          std::_Exit(0);
        });
        platform::dispatch::refuseThreadStartsForTesting(true);
        MutatorRun run(dict({{"aps", dict({{"alert", "hi"}})}, {"i", server.url("/image.png")}}));
        lumoraMutatorRun(run.pluginContent());
        (void)run.waitForCompletion();
        std::_Exit(run.completions() == 0 ? 3 : 4);
      },
      ::testing::ExitedWithCode(0),
      "^[^\n]*: image http://127\\.0\\.0\\.1:[0-9]+/image\\.png left out: the extension had not the threads or memory to "
      "get it\nhanded over\n$");
}

TEST(HostAppDisplayName, ByKind) {
  EXPECT_EQ(appDisplayNameForAppType(0), "Corvane");
  EXPECT_EQ(appDisplayNameForAppType(1), "Nolvo");
  EXPECT_EQ(appDisplayNameForAppType(2), "Tamsin");
  EXPECT_EQ(appDisplayNameForAppType(3), "Orvish");
  EXPECT_EQ(appDisplayNameForAppType(4), "Halvern Playground");
  EXPECT_EQ(appDisplayNameForAppType(9), "Nolvo");
}

}  // namespace
