// One presentation of the upload-status activity as `glancewell render` draws it: the views built
// from the activity, laid out in the presentation's canvas and drawn at scale 3, then written as
// PNG. Goal: at most 50 ms per presentation for the whole program (measured with
// `/usr/bin/time -v glancewell render ... --presentation P` in a Release build, also at most 30 MB
// peak); this measures the in-process share, per presentation, for a paused feed post (the tallest
// lock screen) and an uploading video (the ring).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "liveactivity/activity_views.h"
#include "platform/core/bundle.h"
#include "platform/ui/widget_host.h"

namespace {

using platform::ui::Presentation;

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
  const std::string file = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/glancewell-bench.png";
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

}  // namespace
