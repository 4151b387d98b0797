// The WebP wrapper (KVWebPImage / kv_imageWithWebPData: demuxer, features, bitmap context, frame
// images) against libwebp's own WebPDecodeBGRAInto in the same binary, on a 1080 × 1080 still and
// a 30-frame 480 × 480 animation written by scripts/make-webp-fixtures.py. Goal: the wrapper
// within 1.1 × the plain decode.
//
// The plain decode gets what any caller needs besides: a new zeroed buffer per image (the wrapper's
// bitmap context is one), and for the animation the demuxer to find each frame and, as the
// yardstick of the goal, all frames held at once (an animation is all of its frames). The "reused
// buffer" and "frames dropped" variants show what fresh memory costs: most of the difference is
// the kernel providing new pages, not decoding.
#include <benchmark/benchmark.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdio>
#include <string>
#include <vector>

#include "liveactivity/webp_image.h"

namespace {

std::vector<uint8_t> fixture(const char* name) {
  const std::string path = std::string(KV_BENCH_WEBP_DIR) + "/" + name;
  std::vector<uint8_t> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  if (bytes.empty()) std::fprintf(stderr, "missing fixture %s\n", path.c_str());
  return bytes;
}

const std::vector<uint8_t>& still() {
  static const std::vector<uint8_t> bytes = fixture("photo-1080.webp");
  return bytes;
}
const std::vector<uint8_t>& animation() {
  static const std::vector<uint8_t> bytes = fixture("anim-30.webp");
  return bytes;
}

/// WebPDecodeBGRAInto into a new buffer; an empty buffer when it fails.
std::vector<uint8_t> plainDecode(const uint8_t* data, size_t size) {
  int width = 0, height = 0;
  if (!WebPGetInfo(data, size, &width, &height)) return {};
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  if (WebPDecodeBGRAInto(data, size, pixels.data(), pixels.size(), width * 4) == nullptr) return {};
  benchmark::DoNotOptimize(pixels.data());
  return pixels;
}

void BM_StillWrapper(benchmark::State& state) {
  auto data = std::make_shared<platform::Data>(still());
  for (auto _ : state) {
    auto image = kv_imageWithWebPData(data, 1);
    if (!image) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_StillWrapper)->Unit(benchmark::kMillisecond);

void BM_StillWebPDecodeBGRAInto(benchmark::State& state) {
  const auto& bytes = still();
  for (auto _ : state) {
    if (plainDecode(bytes.data(), bytes.size()).empty()) state.SkipWithError("decode failed");
  }
}
BENCHMARK(BM_StillWebPDecodeBGRAInto)->Unit(benchmark::kMillisecond);

void BM_StillWebPDecodeBGRAIntoReusedBuffer(benchmark::State& state) {
  const auto& bytes = still();
  int width = 0, height = 0;
  WebPGetInfo(bytes.data(), bytes.size(), &width, &height);
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (auto _ : state) {
    if (!WebPDecodeBGRAInto(bytes.data(), bytes.size(), pixels.data(), pixels.size(), width * 4)) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_StillWebPDecodeBGRAIntoReusedBuffer)->Unit(benchmark::kMillisecond);

void BM_AnimationWrapper(benchmark::State& state) {
  auto data = std::make_shared<platform::Data>(animation());
  for (auto _ : state) {
    auto image = kv_imageWithWebPData(data, 1);
    if (!image || image->images().size() != 30) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_AnimationWrapper)->Unit(benchmark::kMillisecond);

/// Every frame of the animation decoded with WebPDecodeBGRAInto, found through the demuxer. With
/// `keep`, the frames are all held until the animation is done, as an animated image holds them
/// (and as the wrapper does); without, each is dropped once decoded, so its memory is reused.
void animationPlainDecode(benchmark::State& state, bool keep) {
  const auto& bytes = animation();
  for (auto _ : state) {
    const WebPData data{bytes.data(), bytes.size()};
    WebPDemuxer* demuxer = WebPDemux(&data);
    WebPIterator it;
    std::vector<std::vector<uint8_t>> frames;
    size_t decoded = 0;
    if (demuxer && WebPDemuxGetFrame(demuxer, 1, &it)) {
      do {
        std::vector<uint8_t> frame = plainDecode(it.fragment.bytes, it.fragment.size);
        decoded += frame.empty() ? 0 : 1;
        if (keep) frames.push_back(std::move(frame));
      } while (WebPDemuxNextFrame(&it));
      WebPDemuxReleaseIterator(&it);
    }
    WebPDemuxDelete(demuxer);
    if (decoded != 30) state.SkipWithError("decode failed");
  }
}

void BM_AnimationWebPDecodeBGRAIntoFramesKept(benchmark::State& state) { animationPlainDecode(state, true); }
BENCHMARK(BM_AnimationWebPDecodeBGRAIntoFramesKept)->Unit(benchmark::kMillisecond);

void BM_AnimationWebPDecodeBGRAIntoFramesDropped(benchmark::State& state) { animationPlainDecode(state, false); }
BENCHMARK(BM_AnimationWebPDecodeBGRAIntoFramesDropped)->Unit(benchmark::kMillisecond);

}  // namespace
