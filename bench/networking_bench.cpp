// POSTs of 1 KiB and 1 MiB to a loopback server: through the URL connection layer (its own session
// and delegate queue per request, the shared multi-handle worker) against a plain libcurl easy
// transfer in the same binary. Goals: at most 2x the plain transfer at 1 KiB, 1.2x at 1 MiB.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <future>

#include "networking/qm_url_connection_layer.h"
#include "platform/urlsession/loopback_http_server.h"

namespace {

// The first call builds the server and its one route, and later calls return the same instance. It
// is never deleted, so it outlives both benchmarks.
testsupport::LoopbackHTTPServer& server() {
  static auto* instance = [] {
    auto* s = new testsupport::LoopbackHTTPServer();
    s->on("/post", testsupport::LoopbackHTTPServer::ok("ok"));
    return s;
  }();
  return *instance;
}

// Turns a request's callbacks into one result the benchmark thread can wait for. A promise takes a
// value only once, so each request needs its own Waiter.
struct Waiter final : QMNetworkCallbacks {
  std::promise<bool> done;
  void retryHandler(const platform::Id&) override {}
  void cacheHandler(const platform::Id&) override {}
  void startHandler() override {}
  void bytesSent(int64_t, int64_t, int64_t) override {}
  void timeFirstByteFlushedCalledMs(int64_t) override {}
  void timeLastByteAckedCalledMs(int64_t, int64_t) override {}
  void responseReceived(const platform::Ref<platform::HTTPURLResponse>&) override {}
  void bytesReceived(const uint8_t*, uint64_t, int64_t) override {}
  void success(const QMNetworkRequestSummary&) override { done.set_value(true); }
  void failure(const platform::Ref<platform::Error>&, const QMNetworkRequestSummary&) override { done.set_value(false); }
};

void BM_ConnectionLayerPost(benchmark::State& state) {
  const QMURLConnectionLayer layer(QMNetworkingSessionConfiguration());
  auto policy = QMRequestPolicyBuilder(0, 0, platform::str("bench")).policy();
  auto body = platform::dataOf(std::string(static_cast<size_t>(state.range(0)), 'p'));
  // Calling server() here keeps its construction out of the timed loop.
  auto url = platform::URL::withString(server().url("/post"));
  for (auto _ : state) {
    auto request = QMURLRequest::make(url, 1);
    request->setHTTPBody(body);
    auto waiter = std::make_shared<Waiter>();
    auto task = layer.startRequest(request, policy, waiter);
    // Blocks until success or failure fires, so requests run one at a time and the loop's locals
    // outlive each one.
    if (!waiter->done.get_future().get()) state.SkipWithError("request failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Returning the full byte count tells libcurl the data was consumed; a different count would fail
// the transfer. Without a callback the reply would go to stdout, among the results.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_PlainCurlPost(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string body(static_cast<size_t>(state.range(0)), 'p');
  const std::string url = server().url("/post");
  // A header with no value removes libcurl's own Expect: 100-continue, which could add a wait
  // before larger bodies.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  for (auto _ : state) {
    // Connections are cached in the handle, so a new one per iteration means a new connection per
    // POST.
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps this pointer without copying, so body must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("transfer failed");
    curl_easy_cleanup(curl);
  }
  // Freed only after the loop because each handle borrows the list.
  curl_slist_free_all(headers);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Wall time is needed because the layer's work runs on other threads, which the calling thread's
// CPU time would miss.
BENCHMARK(BM_ConnectionLayerPost)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PlainCurlPost)->Arg(1024)->Arg(1 << 20)->UseRealTime();

}  // namespace
