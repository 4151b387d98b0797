// generateCacheKey against a baseline doing the least comparable work: libcurl's curl_url() parse
// of the same URLs, then a split and sort of their query pairs. Goal: the generator within 2x.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "networking/cdncachekey/cdn_cache_key.h"

namespace {

// Four numbered configs holding five versions, all sharing the allowlist l. BM_GenerateCacheKey
// goes on only if parseConfig returns 4 for this text, so an edit to the configs can call for
// another number there.
const char* kConfig = R"({"backendConfigs":{"configs":{
  "1":{"versions":{"1":{"prefix":"k1/","allowlists":["l"]}}},
  "2":{"versions":{"1":{"prefix":"k2/","allowlists":["l"]}}},
  "3":{"versions":{"1":{"prefix":"k3/","allowlists":["l"]},"4":{"prefix":"k3v4/","allowlists":["l"]}}},
  "4":{"versions":{"1":{"prefix":"k4/","allowlists":["l"]}}}}},
  "queryParamLists":{"queryParamAllowlist":{"l":["stp","efg","_nc_ht","_nc_cat"]}},
  "clientOnlyParams":["cl"]})";

std::vector<std::string> urls() {
  return {
      "https://scontent.cdn.test/o1/v/t51/29350-15/12345_67890_n.jpg?stp=dst-jpg_e35&efg=eyJ2ZW5jb2RlIjoifQ&_nc_ht=s."
      "cdn.test&_nc_cat=1&ccb=1-7&oh=00_AfCZ&oe=65A1B2C3&_nc_sid=abc123",
      "https://video.cdn.test/m1/v/t2/f2/m69/AQN.mp4?efg=eyJ2&_nc_ht=v.cdn.test&ccb=9-4&oh=00_Af&oe=65",
      "https://lookaside.cdn.test/emg1/v/t13/123456.jpg?url=https%3A%2F%2Fx&_nc_cat=2&ccb=13-1&stp=c0",
      "https://scontent.cdn.test/v/t39.30808-6/123456789_1234567890123_1234567890123456789_n.jpg?_nc_cat=105&ccb=1-7"
      "&_nc_sid=5f2048&_nc_ht=scontent.cdn.test&oh=00_AfD&oe=65B",
  };
}

void BM_GenerateCacheKey(benchmark::State& state) {
  halvern::cdn_cache_key::CacheKeyGenerator generator;
  if (halvern::cdn_cache_key::parseConfig(generator, kConfig, true, true) != 4) {
    state.SkipWithError("configuration rejected");
    return;
  }
  const auto inputs = urls();
  for (auto _ : state) {
    // The result goes to DoNotOptimize so that the compiler cannot drop the call. One iteration
    // covers all four URLs, which is why the item count multiplies by their number.
    for (const auto& url : inputs) benchmark::DoNotOptimize(halvern::cdn_cache_key::generateCacheKey(generator, url, ""));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs.size()));
}
BENCHMARK(BM_GenerateCacheKey);

void BM_CurlParseAndSortQuery(benchmark::State& state) {
  const auto inputs = urls();
  for (auto _ : state) {
    for (const auto& url : inputs) {
      CURLU* handle = curl_url();
      char* query = nullptr;
      char* path = nullptr;
      // The chain stops at the first failure and leaves the later pointers null, which curl_free
      // accepts. Flags of 0 keep percent-encoding as it is, so the third URL's first value stays
      // https%3A%2F%2Fx.
      if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
          curl_url_get(handle, CURLUPART_QUERY, &query, 0) == CURLUE_OK &&
          curl_url_get(handle, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
        std::vector<std::pair<std::string_view, std::string_view>> pairs;
        // The pairs are views into the buffer libcurl allocated for the query, so curl_free may
        // run only after the sort.
        std::string_view rest(query);
        while (!rest.empty()) {
          const size_t amp = rest.find('&');
          const std::string_view pair = rest.substr(0, amp);
          const size_t eq = pair.find('=');
          pairs.emplace_back(pair.substr(0, eq), eq == std::string_view::npos ? "" : pair.substr(eq + 1));
          // Without the npos test, amp + 1 would wrap to 0 at the last pair and the loop would
          // never end.
          rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        }
        // Orders by name, then value: the third URL gives _nc_cat, ccb, stp, url, since an
        // underscore sorts before lowercase letters.
        std::sort(pairs.begin(), pairs.end());
        benchmark::DoNotOptimize(pairs.data());
      }
      curl_free(query);
      curl_free(path);
      curl_url_cleanup(handle);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs.size()));
}
BENCHMARK(BM_CurlParseAndSortQuery);

}  // namespace
