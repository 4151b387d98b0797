// Request values and bodies, request policies and the callback stacks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "networking/qm_multipart_request_body.h"
#include "networking/qm_network_callbacks.h"
#include "networking/qm_request_policy.h"
#include "networking/qm_url_request.h"
#include "platform/formats/checksum.h"

namespace {

using platform::Ref;

// Reads a stream to its end and returns the bytes as text. The small 7-byte buffer forces many
// reads, so longer content is also cut at places that do not match its parts.
std::string readAll(platform::InputStream& stream) {
  std::string out;
  uint8_t buffer[7];
  stream.open();
  // A result of 0 ends the loop, and so does a negative one. Only the n bytes just read are
  // appended, since the rest of the buffer holds older data.
  for (long long n; (n = stream.read(buffer, sizeof buffer)) > 0;) out.append(reinterpret_cast<char*>(buffer), n);
  return out;
}

TEST(QMURLRequest, MethodTextsParametersAndBodyHeaders) {
  // Numbers without a method text of their own, here 5 and 7, are sent as GET.
  for (auto [method, text] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "GET"}, {1, "POST"}, {2, "DELETE"}, {3, "HEAD"}, {5, "GET"}, {7, "GET"}}) {
    EXPECT_EQ(QMURLRequest::_stringForHTTPMethod(method), text);
  }
  auto url = platform::URL::withString("https://example.com/p?a=1&b=2&a=3");
  // The name a appears twice in the query, and the later value, 3, wins.
  EXPECT_EQ(platform::describe(QMURLRequest::make(url, 0)->parameters()->objectForKey("a")), "3");
  EXPECT_TRUE(QMURLRequest::make(url, 2)->parameters());
  // Method 5 gets no parameters, although its text is GET: the number decides, not the text.
  EXPECT_FALSE(QMURLRequest::make(url, 5)->parameters());
  // Without a query the result is null, not an empty dictionary.
  EXPECT_FALSE(QMURLRequest::make(platform::URL::withString("https://example.com/p"), 0)->parameters());

  auto request = QMURLRequest::make(url, 1, "mod");
  // Setting a body fills in a default content type when there is none and updates the length. The
  // lookup below uses another letter case on purpose.
  request->setHTTPBody(platform::dataOf(std::string_view("abc")));
  EXPECT_EQ(request->valueForHTTPHeaderField("content-type"), "application/octet-stream");
  EXPECT_EQ(request->contentLength(), 3);
  // A type set by the caller beforehand must survive setHTTPBody, while the length still follows
  // the new body, from 3 to 6.
  request->setValue("message/ohttp-req", "Content-Type");
  request->setHTTPBody(platform::dataOf(std::string_view("abcdef")));
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "message/ohttp-req");
  EXPECT_EQ(request->contentLength(), 6);
  // Passing no value removes the header, again regardless of letter case.
  request->setValue(std::nullopt, "content-type");
  EXPECT_FALSE(request->hasValueForHTTPHeaderField("Content-Type"));

  request->_setURLEncodedBody(platform::dataOf(std::string_view("a=1")), true);
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_FALSE(request->hasValueForHTTPHeaderField("Content-Encoding"));
  // Compression happens while the body is being set, so the switch has to be on before the next
  // call. The body set above it was sent without an encoding header.
  request->useBodyCompression = true;
  request->_setURLEncodedBody(platform::dataOf(std::string_view("a=1&a=1&a=1")), false);
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Encoding"), "gzip");
  const auto& gz = request->body->dataBodyData()->bytes();
  // Stops the test before the two reads below could go past the end of the data.
  ASSERT_GE(gz.size(), 2u);
  // Every gzip stream starts with the bytes 1f 8b, so the stored body really is compressed and not
  // merely labelled so.
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(gz[1], 0x8b);
  // The length is that of the compressed bytes, not of the 11 characters passed in.
  EXPECT_EQ(request->contentLength(), static_cast<int64_t>(gz.size()));

  auto copy = platform::cast<QMURLRequest>(request->copy());
  // The copy shares the body object with the original. The headers and the compression switch
  // carry over too, but the module "mod" does not: it is empty in the copy.
  EXPECT_EQ(copy->body, request->body);
  EXPECT_TRUE(copy->useBodyCompression);
  EXPECT_TRUE(copy->module.empty());
  EXPECT_EQ(copy->valueForHTTPHeaderField("Content-Encoding"), "gzip");
}

TEST(QMHTTPBody, MatchCallsExactlyTheLiveKind) {
  auto file = platform::URL::withString("file:///tmp/x");
  std::vector<std::pair<Ref<QMHTTPBody>, std::string>> cases = {
      {QMHTTPBody::empty(), "empty"},
      {QMHTTPBody::dataBodyWithData(platform::dataOf(std::string_view("x"))), "data"},
      {QMHTTPBody::dataBodyWithData(nullptr), "empty"},
      {QMHTTPBody::streamGeneratorBodyWithHttpBodyGenerator([] { return nullptr; }), "stream"},
      {QMHTTPBody::fileURLWithFileURL(file), "file"},
      {QMHTTPBody::tailingFileURLWithFileURL(file, 1, 2, 3, 4), "tailing 10"},
  };
  for (const auto& [body, expected] : cases) {
    // Checks each body and also its copy, so the copy must keep both the kind and the payload.
    for (const auto& candidate : {body, platform::cast<QMHTTPBody>(body->copy())}) {
      std::string seen;
      // The handlers append instead of assigning, so if two of them ran, both words would show up
      // in the text.
      candidate->match([&] { seen += "empty"; }, [&](auto&) { seen += "data"; }, [&](auto&) { seen += "stream"; },
                       [&](auto&) { seen += "file"; },
                       [&](auto&, uint64_t a, uint64_t b, uint64_t c, uint64_t d) { seen += "tailing " + std::to_string(a + b + c + d); });
      EXPECT_EQ(seen, expected);
    }
  }
}

// Two parts of two bytes are read with a buffer of three, so that one read has to cross from the
// first part into the second.
TEST(QMSequenceInputStream, ShortReadsEndAPart) {
  QMSequenceInputStream stream({QMDataUpload::withString("ab")->generateInputStream(),
                                QMDataUpload::withString("cd")->generateInputStream()});
  stream.open();
  uint8_t buffer[3];
  // The first part gives 2 of the 3 bytes asked for. That short read marks it as finished, and the
  // third byte comes from the next part.
  EXPECT_EQ(stream.read(buffer, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
  EXPECT_EQ(stream.read(buffer, 3), 1);
  EXPECT_EQ(buffer[0], 'd');
  // The end is already known after the short read of one byte; no extra read returning 0 is needed
  // to reach it.
  EXPECT_EQ(stream.streamStatus(), platform::InputStream::kAtEnd);
  EXPECT_EQ(stream.read(buffer, 3), 0);
  EXPECT_FALSE(stream.streamError());
}

TEST(QMMultipartRequestBody, LayoutAndRefusedNames) {
  auto empty = QMMultipartRequestBody::make(*platform::dict({}), *platform::dict({}), "B");
  // With no fields, only the closing boundary is left: 5 characters and a line break, 7 bytes in
  // all.
  EXPECT_EQ(readAll(*empty->inputStream()), "--B--\r\n");
  EXPECT_EQ(empty->contentLength(), 7u);

  auto uploads = platform::MutableDictionary::make();
  uploads->setObject(std::make_shared<QMDataUpload>(platform::dataOf(std::string_view("PNG")), "image/png"), "pic");
  // The text field comes before the upload. The upload has no file name, so its field name, "pic",
  // is used as one.
  auto body = QMMultipartRequestBody::make(*platform::dict({{"k", "v"}}), *uploads, "B");
  const std::string text = readAll(*body->inputStream());
  EXPECT_EQ(text,
            "--B\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"pic\"; filename=\"pic\"\r\nContent-Type: image/png\r\n"
            "Content-Transfer-Encoding: binary\r\n\r\nPNG\r\n--B--\r\n");
  // The reported length must equal the bytes the stream really yields, or a receiver would wait
  // for more data or cut the body short.
  EXPECT_EQ(body->contentLength(), text.size());
  EXPECT_EQ(body->contentType(), "multipart/form-data; boundary=B");

  // These characters would end the quoted name or the header line it stands in. Such a name is
  // refused with an error and no body is built.
  for (const char* bad : {"a\"b", "a\rb", "a\nb"}) {
    Ref<platform::Error> error;
    EXPECT_FALSE(QMMultipartRequestBody::make(*platform::dict({{bad, "v"}}), *platform::dict({}), "B", &error));
    EXPECT_TRUE(error);
  }
}

TEST(QMRequestPolicyDeathTest, BuilderDefaultsCopiesAndPriorities) {
  // The test switch is read once per process: each case runs in a fresh child.
  for (auto [value, seconds] : std::vector<std::pair<const char*, int>>{{nullptr, 10}, {"1", 30}}) {
    // An expectation that fails in the child would not reach this process, so the child reports
    // its result as exit code 0 or 1.
    EXPECT_EXIT(
        {
          if (value) ::setenv("IS_TESTING", value, 1);
          else ::unsetenv("IS_TESTING");
          auto policy = QMRequestPolicyBuilder(0, 0, platform::str("other")).policy();
          std::exit(policy->timeoutInterval() == seconds && policy->shouldIgnoreAPIHostOverrides() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }

  QMRequestPolicyBuilder builder(3, 1, platform::str("feed"));
  builder.setIsSponsored(true).setTimeoutInterval(5).setIsPlaying(true);
  auto a = builder.policy();
  auto b = builder.policy();
  // The builder can be used again: each call makes a separate policy with the same settings.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->isSponsored() && b->isSponsored() && a->isPlaying());
  // A policy returns itself as its copy, so callers share one object and must not count on getting
  // a separate one.
  EXPECT_EQ(a->copy(), a);
  auto copied = QMRequestPolicyBuilder(*a).policy();
  // The timeout, the type and the sponsored flag carry over from the policy, but this flag is
  // false, unlike in the policy of a fresh builder checked above.
  EXPECT_FALSE(copied->shouldIgnoreAPIHostOverrides());
  EXPECT_EQ(copied->timeoutInterval(), 5);
  EXPECT_EQ(copied->requestType(), 3u);
  EXPECT_TRUE(copied->isSponsored());

  // Indexed by request type. Type 1, for example, has priority 8 on screen and -4 off screen.
  const int onscreen[] = {4, 8, 4, 4, 0, 0, 4, 4, 0, 0};
  const int offscreen[] = {-4, -4, -4, -4, -8, -8, -8, -4, 0, 0};
  for (uint64_t type = 0; type <= 9; ++type) {
    // The second argument picks the table: 0 reads the on-screen value and 2 the off-screen one.
    EXPECT_EQ(QMRequestQueuePriority(type, 0), onscreen[type]) << type;
    EXPECT_EQ(QMRequestQueuePriority(type, 2), offscreen[type]) << type;
  }
  QMRequestPrioritizationStrategy outOfRange;
  outOfRange.onscreenAPIPriority = 0;  // type 1 on screen asks for index -1
  // An index outside the table gives the neutral priority 0 and reads nothing beyond the table.
  EXPECT_EQ(QMRequestQueuePriority(1, 0, outOfRange), 0);
}

/// Records every event it hears as a word.
struct Log final : QMNetworkCallbacks {
  // A reference to the test's own list, so that this log and the test's blocks write into one
  // sequence and their order can be compared. The list must outlive the log.
  std::vector<std::string>& out;
  explicit Log(std::vector<std::string>& o) : out(o) {}
  void retryHandler(const platform::Id&) override { out.push_back("retry"); }
  void cacheHandler(const platform::Id&) override { out.push_back("cache"); }
  void startHandler() override { out.push_back("start"); }
  void bytesSent(int64_t, int64_t, int64_t) override { out.push_back("sent"); }
  void timeFirstByteFlushedCalledMs(int64_t) override { out.push_back("flushed"); }
  void timeLastByteAckedCalledMs(int64_t, int64_t) override { out.push_back("acked"); }
  void responseReceived(const Ref<platform::HTTPURLResponse>&) override { out.push_back("response"); }
  void bytesReceived(const uint8_t*, uint64_t, int64_t) override { out.push_back("bytes"); }
  void success(const QMNetworkRequestSummary&) override { out.push_back("success"); }
  void failure(const Ref<platform::Error>&, const QMNetworkRequestSummary&) override { out.push_back("failure"); }
};

// Fires each event once, including both success and failure, which is no real request's sequence.
// The null and zero arguments are fine because the log does not look at them.
void fireAll(QMNetworkCallbacks& callbacks) {
  callbacks.retryHandler(nullptr);
  callbacks.cacheHandler(nullptr);
  callbacks.startHandler();
  callbacks.bytesSent(1, 1, 1);
  callbacks.timeFirstByteFlushedCalledMs(1);
  callbacks.timeLastByteAckedCalledMs(1, 1);
  callbacks.responseReceived(nullptr);
  callbacks.bytesReceived(nullptr, 0, 0);
  callbacks.success({});
  callbacks.failure(nullptr, {});
}

TEST(QMNetworkCallbacks, CompositeRunsItsBlockFirstAndBaseRunsTheCallersFirst) {
  std::vector<std::string> events;
  auto inner = std::make_shared<Log>(events);
  QMCompositeNetworkCallbacks::Handlers handlers;
  // Only this handler is set. For the other events the composite has to skip the missing block and
  // still pass the event on.
  handlers.successHandler = [&](const QMNetworkRequestSummary&) { events.push_back("block"); };
  auto composite = std::make_shared<QMCompositeNetworkCallbacks>(inner, handlers);
  fireAll(*composite);
  // The block's entry stands directly before success, and each other event appears once, in the
  // order fired.
  EXPECT_EQ(events, (std::vector<std::string>{"retry", "cache", "start", "sent", "flushed", "acked", "response",
                                              "bytes", "block", "success", "failure"}));

  // Starts a new list, so the next comparison holds only what goes through the base callbacks.
  events.clear();
  QMBaseNetworkerCallbacks base(
      composite, [&](const QMNetworkRequestSummary&) { events.push_back("networker success"); },
      [&](const QMNetworkRequestSummary&) { events.push_back("networker failure"); });
  base.success({});
  base.failure(nullptr, {});
  // The nesting decides the order: the base calls the composite first, which runs its block and
  // then the log, and the networker's own block comes last. For failure the composite has no
  // block, so only two entries follow.
  EXPECT_EQ(events, (std::vector<std::string>{"block", "success", "networker success", "failure", "networker failure"}));
}

}  // namespace
