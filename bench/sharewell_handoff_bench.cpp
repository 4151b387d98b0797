// Sharewell in process: a link plus text share from presentation to the completed request (what
// the program does between building the request and printing; goal at most 20 ms), and saving a
// 3 MB image entry as the composition (encoding, the atomic replacement, the movie-copy sweep)
// against a plain write of the same bytes, the composition file's, in the same binary: write,
// fsync, rename and fsync of the folder (goal: the save at most 1.3 times the plain write). The container lives under $TMPDIR (default /tmp), so the file-system figures
// are those of that disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/queue.h"
#include "platform/extensions/extension_context.h"
#include "platform/files/file_system.h"
#include "share/sharewell_cache.h"
#include "share/sharewell_root_view_controller.h"
#include "tests/share/sharewell_layout.h"

namespace {

using platform::Ref;

// On a shared machine the least time of several repetitions is the figure least disturbed by
// other work; run with --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true.
double least(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

void setUpOnce() {
  static const bool done = [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sharewell-bench";
    share_test::useSharewellLayout(root);
    return true;
  }();
  (void)done;
}

Ref<platform::Array> linkAndText() {
  auto provider = platform::ItemProvider::make();
  provider->registerItem(platform::kUTTypeURL, platform::URL::withString("https://example.com/posts/123?ref=share"));
  provider->registerItem(platform::kUTTypePlainText, platform::str("Look at this / it is great"));
  std::vector<Ref<platform::ItemProvider>> providers{provider};
  return std::make_shared<platform::Array>(
      std::vector<platform::Id>{std::make_shared<platform::ExtensionItem>(std::move(providers))});
}

void BM_LinkAndTextShareEndToEnd(benchmark::State& state) {
  setUpOnce();
  for (auto _ : state) {
    auto context = platform::ExtensionContext::make(linkAndText());
    context->setOutcomeObserver([] { platform::dispatch::wakeMainQueue(); });
    auto controller = LMRSharewellRootViewController::make();
    platform::presentExtensionViewController(controller, context);
    platform::dispatch::runMainQueueUntil(
        [&] { return context->outcome() != platform::ExtensionContext::Outcome::Pending; });
    if (context->outcome() != platform::ExtensionContext::Outcome::Completed) state.SkipWithError("not completed");
  }
  platform::Application::shared().resetOpenedURLsForTesting();
}
BENCHMARK(BM_LinkAndTextShareEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", least);

Ref<platform::Data> imageBytes() {
  static const Ref<platform::Data> bytes = [] {
    std::vector<uint8_t> data(3u << 20);
    std::mt19937 random(7);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    return std::make_shared<platform::Data>(std::move(data));
  }();
  return bytes;
}

void BM_SaveImageEntry(benchmark::State& state) {
  setUpOnce();
  const LMRSharewellEntries entries{
      std::make_shared<LMRSharewellCacheModel>(imageBytes(), nullptr, nullptr, std::nullopt, "Model X")};
  for (auto _ : state) {
    bool saved = false;
    LMRSharewellCache::saveComposition(entries, [&](const Ref<platform::Error>& error) { saved = !error; });
    if (!saved) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(imageBytes()->length()));
}
BENCHMARK(BM_SaveImageEntry)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", least);

void BM_PlainWriteOfTheSameBytes(benchmark::State& state) {
  setUpOnce();
  const std::string path = *LMRSharewellCache::compositionDirectoryURL() + "/plain_write";
  const LMRSharewellEntries entries{
      std::make_shared<LMRSharewellCacheModel>(imageBytes(), nullptr, nullptr, std::nullopt, "Model X")};
  const std::string bytes = platform::JSONEncoder::encodeArray(entries).value();
  for (auto _ : state) {
    if (!platform::fs::writeFile(path, bytes, true)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(imageBytes()->length()));
}
BENCHMARK(BM_PlainWriteOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", least);

}  // namespace
