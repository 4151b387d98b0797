// One presentation of the upload-status activity as `glancewell render` draws it: the views built
// from the activity, laid out in the presentation's canvas and drawn at scale 3, then written as
// PNG. Goal: at most 50 ms per presentation for the whole program (measured with
// `/usr/bin/time -v glancewell render ... --presentation P` in a Release build, also at most 30 MB
// peak); this measures the in-process share, per presentation, for a paused feed post (the tallest
// lock screen) and an uploading video (the ring). BM_LockScreenWith12MegapixelThumbnail is one
// lock screen as a run draws it with a 4000 × 3000 JPEG thumbnail: reading and decoding the
// thumbnail (forgotten before each iteration), layout, drawing and the PNG. Goal: under 50 ms.
// The process is set up as the program sets it up (programs/glancewell/glancewell_settings.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "liveactivity/activity_images.h"
#include "liveactivity/activity_views.h"
#include "platform/app/bundle.h"
#include "platform/app/container_folders.h"
#include "platform/app/device.h"
#include "platform/files/file_system.h"
#include "platform/images/image.h"
#include "platform/images/jpeg_coding.h"
#include "platform/ui/widget_host.h"
#include "platform/url/url.h"
#include "programs/glancewell/glancewell_settings.h"

namespace {

using platform::ui::Presentation;

const bool kProcessSet = (platform::applyProcessSettings(kGlancewellProcessSettings), true);

std::string temporaryDirectory() { return std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"; }

UploadStatusActivityContext activity(int which) {
  UploadStatusActivityContext context;
  context.attributes.postType =
      which == 0 ? UploadStatusLiveActivityShareType::lmrFeedPost : UploadStatusLiveActivityShareType::shortVideos;
  context.state.status = which == 0 ? UploadStatus::pausedOnBackground() : UploadStatus::uploading(0.42);
  return context;
}

void BM_RenderPresentation(benchmark::State& state) {
  platform::Bundle::setMainBundlePath(KV_GLANCEWELL_BUNDLE);
  const Presentation presentation = platform::ui::kAllPresentations[state.range(0)];
  const UploadStatusActivityContext context = activity(static_cast<int>(state.range(1)));
  const platform::ui::DeviceProfile& device = platform::ui::deviceProfiles().front();
  const std::string file = temporaryDirectory() + "/glancewell-bench.png";
  for (auto _ : state) {
    const platform::ui::RenderedPresentation drawn = platform::ui::renderPresentation(
        presentation, device, device.scale, platform::ui::ColorScheme::Light,
        UploadStatusLiveActivity{}.presentation(presentation, context, platform::ui::ColorScheme::Light));
    if (!drawn.canvas || !drawn.canvas->writePNG(file)) state.SkipWithError("not drawn");
  }
  std::remove(file.c_str());
  state.SetLabel(std::string(platform::ui::presentationName(presentation)) + (state.range(1) == 0 ? " paused" : " uploading"));
}
BENCHMARK(BM_RenderPresentation)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMillisecond);

/// A lock screen whose custom status text has `range(0)` characters without a space (cut at the
/// view's line limit; the text's layout is cached per process, so this is the cost of every
/// presentation after the first of a run).
void BM_LockScreenWithOverlongText(benchmark::State& state) {
  platform::Bundle::setMainBundlePath(KV_GLANCEWELL_BUNDLE);
  const platform::ui::DeviceProfile& device = platform::ui::deviceProfiles().front();
  UploadStatusActivityContext context = activity(1);
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += static_cast<char>('a' + i % 26);
  context.state.customText = text;
  for (auto _ : state) {
    const platform::ui::RenderedPresentation drawn = platform::ui::renderPresentation(
        Presentation::LockScreen, device, device.scale, platform::ui::ColorScheme::Light,
        UploadStatusLiveActivity{}.presentation(Presentation::LockScreen, context, platform::ui::ColorScheme::Light));
    if (!drawn.canvas) state.SkipWithError("not drawn");
  }
}
BENCHMARK(BM_LockScreenWithOverlongText)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

/// A 12-megapixel photo-like JPEG (gradients, a fine pattern and grain, quality 0.9), written once.
std::string twelveMegapixelJPEG(const std::string& directory) {
  const std::string path = directory + "/photo-12mp.jpg";
  if (std::filesystem::exists(path)) return path;
  constexpr uint32_t kWidth = 4000, kHeight = 3000;
  std::vector<uint8_t> rgba(size_t{kWidth} * kHeight * 4);
  uint32_t noise = 12345;  // grain, so the file is as large as a camera's (about 4 MB)
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgba[(size_t{y} * kWidth + x) * 4];
      for (int c = 0; c < 3; ++c) {
        noise = noise * 1664525u + 1013904223u;
        const int base = c == 0 ? static_cast<int>(x * 255 / kWidth) : c == 1 ? static_cast<int>(y * 255 / kHeight)
                                                                               : static_cast<int>(((x / 7) ^ (y / 5)) & 0xFF);
        p[c] = static_cast<uint8_t>(std::clamp(base + static_cast<int>(noise >> 27) - 16, 0, 255));
      }
      p[3] = 255;
    }
  }
  const platform::Ref<platform::Data> jpeg = platform::imageJPEGRepresentation(platform::DecodedImage(kWidth, kHeight, std::move(rgba)), 0.9);
  if (!jpeg || !platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(jpeg->bytes().data()), jpeg->bytes().size()))) {
    return "";
  }
  return path;
}

void BM_LockScreenWith12MegapixelThumbnail(benchmark::State& state) {
  platform::Bundle::setMainBundlePath(KV_GLANCEWELL_BUNDLE);
  const platform::ui::DeviceProfile& device = platform::ui::deviceProfiles().front();
  platform::Screen::setMainScreen(platform::Screen::Metrics{device.lockScreenWidth, 0, device.scale});
  const std::string directory = temporaryDirectory() + "/glancewell-bench-thumbnail";
  std::filesystem::create_directories(directory);
  const std::string photo = twelveMegapixelJPEG(directory);
  if (photo.empty()) {
    state.SkipWithError("the JPEG could not be written");
    return;
  }
  UploadStatusActivityContext context = activity(1);
  context.state.thumbnailURL = platform::URL::withString("file://" + photo);
  context.thumbnailDirectories = {directory};
  const std::string file = temporaryDirectory() + "/glancewell-bench.png";
  for (auto _ : state) {
    QMThumbnailForgetDecoded();
    const platform::ui::RenderedPresentation drawn = platform::ui::renderPresentation(
        Presentation::LockScreen, device, device.scale, platform::ui::ColorScheme::Light,
        UploadStatusLiveActivity{}.presentation(Presentation::LockScreen, context, platform::ui::ColorScheme::Light));
    if (!drawn.canvas || !drawn.canvas->writePNG(file)) state.SkipWithError("not drawn");
  }
  if (!QMThumbnailImage(context.state.thumbnailURL, context.thumbnailDirectories, QMThumbnailDrawnPixelSide())) {
    state.SkipWithError("the thumbnail was not shown");
  }
  std::remove(file.c_str());
  state.SetLabel("lock-screen uploading, 4000x3000 JPEG thumbnail");
}
BENCHMARK(BM_LockScreenWith12MegapixelThumbnail)->Unit(benchmark::kMillisecond);

}  // namespace
