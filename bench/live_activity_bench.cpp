// The widget's share of a live-activity update: decoding the content state the host app set and
// encoding it again (what `glancewell decode` does per update), against RapidJSON's DOM parse of
// the same text in the same binary as the yardstick. Goal: decode plus re-encode at most 3 times
// the DOM parse: compare BM_DecodeAndReencode/N with BM_RapidJsonParseDom/N (N: the same text).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

#include "liveactivity/upload_status_attributes.h"
#include "platform/formats/json.h"

namespace {

using ContentState = QMUploadStatusLiveActivityAttributes::ContentState;

const std::string kStates[] = {
    R"({"status":{"uploading":{"progress":0.4217}},"thumbnailURL":"file:\/\/\/var\/mobile\/Containers\/Shared\/AppGroup\/thumb.jpg","customText":"Posting your reel"})",
    R"({"status":{"completedWithMediaId":{"_0":"3141592653589793238_1234567890"}}})",
};

void BM_DecodeAndReencode(benchmark::State& state) {
  const std::string& text = kStates[state.range(0)];
  for (auto _ : state) {
    platform::Ref<ContentState> decoded = platform::JSONDecoder::decode<ContentState>(text);
    if (!decoded) state.SkipWithError("the content state did not decode");
    std::optional<std::string> written = platform::JSONEncoder::encode(*decoded);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAndReencode)->Arg(0)->Arg(1);

// Where the time goes: the parse the keyed decoder reads, decoding alone (the parse included),
// and the re-encoding alone.
void BM_JsonTreeParse(benchmark::State& state) {
  const std::string& text = kStates[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(platform::JSONTree::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonTreeParse)->Arg(0)->Arg(1);

void BM_Decode(benchmark::State& state) {
  const std::string& text = kStates[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(platform::JSONDecoder::decode<ContentState>(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

void BM_Reencode(benchmark::State& state) {
  const std::string& text = kStates[state.range(0)];
  platform::Ref<ContentState> decoded = platform::JSONDecoder::decode<ContentState>(text);
  for (auto _ : state) benchmark::DoNotOptimize(platform::JSONEncoder::encode(*decoded));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Reencode)->Arg(0)->Arg(1);

void BM_RapidJsonParseDom(benchmark::State& state) {
  const std::string& text = kStates[state.range(0)];
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonParseDom)->Arg(0)->Arg(1);

}  // namespace
