// The multipart form upload: the body's bytes, staging to a file URL, and one POST to a loopback
// server.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "networking/http_multipart_upload.h"
#include "platform/app/container_folders.h"
#include "platform/files/file_system.h"
#include "platform/urlsession/loopback_http_server.h"

namespace {

using platform::Ref;

// Copies by range, so zero bytes in a body survive. Null data gives an empty string.
std::string bodyText(const Ref<platform::Data>& data) {
  return data ? std::string(data->bytes().begin(), data->bytes().end()) : std::string();
}

TEST(HTTPMultipartUpload, BoundariesAreRandomInTheirFixedForm) {
  // The pattern wants 27 hyphens and then 16 uppercase hex digits. regex_match must cover the
  // whole string, so extra characters at either end fail.
  const std::regex form("-{27}[0-9A-F]{16}");
  const std::string a = HTTPMultipartUpload::multipartBoundary();
  const std::string b = HTTPMultipartUpload::multipartBoundary();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(HTTPMultipartUpload, BodyLayout) {
  HTTPMultipartUpload empty(platform::URL::withString("https://example.test/upload"));
  // The boundary is random for each upload but stays the same for its lifetime, so the expected
  // bytes are built from the object's own value.
  const std::string& b = empty.boundary();
  platform::URLRequest request = empty.urlRequestWithTimeoutInterval(7);
  EXPECT_EQ(bodyText(request.httpBody), "--" + b + "--\r\n");  // no parts: only the closing line
  EXPECT_EQ(request.httpMethod, "POST");
  EXPECT_EQ(request.timeoutInterval, 7);
  ASSERT_FALSE(request.headerFields.empty());
  // The header has to name the same boundary the body uses, or a server could not split the parts.
  // It comes last, after any headers the caller has set.
  EXPECT_EQ(request.headerFields.back(),
            (std::pair<std::string, std::string>{"Content-type", "multipart/form-data; boundary=" + b}));

  HTTPMultipartUpload upload(platform::URL::withString("https://example.test/upload"));
  const std::string& u = upload.boundary();
  // The spaces show what is escaped: the name is sent as a%20b, while the value v 1 goes out as it
  // is.
  upload.setParameters(platform::dict({{"a b", "v 1"}}));
  upload.setHeaders(platform::dict({{"X-Extra", "1"}}));
  // Both attachments use the name "f", and the expected body holds only the second, so a later one
  // replaces an earlier one of the same name.
  upload.addFileUploadAttachment(std::make_shared<FileUploadAttachment>("old", "f", std::nullopt, platform::dataOf("x")));
  upload.addFileUploadAttachment(
      std::make_shared<FileUploadAttachment>("r 1.dmp", "f", std::nullopt, platform::dataOf(std::string_view("\0\1", 2))));
  upload.setReportName("report");  // kept, not sent
  request = upload.urlRequestWithTimeoutInterval(10);
  // The parameter comes before the file. The file name is percent-encoded, the two raw bytes are
  // unchanged, and a missing content type becomes application/octet-stream. The explicit length 2
  // is needed because the literal starts with a zero byte.
  EXPECT_EQ(bodyText(request.httpBody), "--" + u + "\r\nContent-Disposition: form-data; name=\"a%20b\"\r\n\r\nv 1\r\n" +
                                        "--" + u + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"r%201.dmp\"\r\n" +
                                        "Content-Type: application/octet-stream\r\n\r\n" + std::string("\0\1", 2) + "\r\n" +
                                        "--" + u + "--\r\n");
  EXPECT_EQ(request.headerFields.front(), (std::pair<std::string, std::string>{"X-Extra", "1"}));

  // This attachment is never added to the upload, which only lends its boundary for formatting one
  // part.
  FileUploadAttachment typed("t.txt", "n", "text/plain", platform::dataOf("hi"));
  EXPECT_EQ(bodyText(upload.formDataForFileUploadAttachment(typed)),
            "--" + u + "\r\nContent-Disposition: form-data; name=\"n\"; filename=\"t.txt\"\r\nContent-Type: text/plain\r\n\r\nhi\r\n");
}

TEST(HTTPMultipartUpload, AFileURLReceivesTheBodyAndNothingIsSent) {
  const std::string dir = platform::fs::temporaryDirectory() + "multipart-stage";
  (void)platform::fs::removeItem(dir);
  // Any directory left by an earlier run is removed first, so the file read below can only come
  // from this send.
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  HTTPMultipartUpload upload(platform::URL::withString("file://" + dir + "/report.body"));
  upload.setParameters(platform::dict({{"k", 1}}));
  Ref<platform::Error> error;
  // No data and no error together mean the body was staged. A failed write also gives no data, so
  // callers have to look at the error to tell the two apart.
  EXPECT_EQ(upload.send(&error), nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(upload.response(), nullptr);
  auto written = platform::fs::readFile(dir + "/report.body", {.maxBytes = 1 << 30});
  ASSERT_TRUE(written);
  // Building the request again gives the same bytes as the staged file, since the boundary does
  // not change between calls.
  EXPECT_EQ(*written, bodyText(upload.urlRequestWithTimeoutInterval(10).httpBody));

  // The "missing" directory was never created, so the file cannot be written there.
  HTTPMultipartUpload nowhere(platform::URL::withString("file://" + dir + "/missing/report.body"));
  EXPECT_EQ(nowhere.send(&error), nullptr);
  EXPECT_NE(error, nullptr);  // the write's error is passed out
  (void)platform::fs::removeItem(dir);
}

TEST(HTTPMultipartUpload, SendsOnePostAndReturnsTheBodyWhateverTheStatus) {
  testsupport::LoopbackHTTPServer server;
  server.on("/ok", testsupport::LoopbackHTTPServer::ok("thanks"));
  // A complete answer with an error status: Content-Length 4 matches "nope". It must come back as
  // data with a response and no error, leaving the caller to judge the status.
  server.on("/bad", {"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nnope"});
  for (const char* path : {"/ok", "/bad"}) {
    SCOPED_TRACE(path);
    HTTPMultipartUpload upload(platform::URL::withString(server.url(path)));
    upload.setParameters(platform::dict({{"prod", "Lumora"}}));
    upload.addFileUploadAttachment(std::make_shared<FileUploadAttachment>("a.dmp", "upload_file_minidump", std::nullopt,
                                                                          platform::dataOf("MDMP")));
    Ref<platform::Error> error;
    auto body = upload.send(&error, 5);
    EXPECT_EQ(error, nullptr);
    ASSERT_TRUE(upload.response());
    EXPECT_EQ(upload.response()->statusCode(), std::string(path) == "/ok" ? 200 : 500);
    EXPECT_EQ(bodyText(body), std::string(path) == "/ok" ? "thanks" : "nope");
    const std::string sent = server.lastRequest();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(sent.rfind("POST " + std::string(path) + " ", 0), 0u) << sent;
    const std::string expectedBody = bodyText(upload.urlRequestWithTimeoutInterval(10).httpBody);
    // Compares the tail of the request, so the headers in front do not matter but nothing may
    // follow the body.
    EXPECT_EQ(sent.substr(sent.size() - expectedBody.size()), expectedBody);
  }

  // A transport failure comes back through the out-parameter with no data.
  HTTPMultipartUpload refused(platform::URL::withString("http://127.0.0.1:1/"));
  Ref<platform::Error> error;
  EXPECT_EQ(refused.send(&error, 5), nullptr);
  EXPECT_NE(error, nullptr);
}

// The time-out bounds the whole exchange: a server that keeps sending a byte now and then (so
// it is never idle) cannot hold the sender past it.
TEST(HTTPMultipartUpload, TheTimeOutBoundsATricklingAnswer) {
  testsupport::LoopbackHTTPServer server;
  // A thousand pieces 200 ms apart make 200 s. Each gap is far below the 1.5 s limit, so a timer
  // that restarts with every byte would never fire; only a limit on the whole exchange ends this.
  server.on("/trickle", {"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n", false, 1000, std::chrono::milliseconds(200)});
  HTTPMultipartUpload upload(platform::URL::withString(server.url("/trickle")));
  Ref<platform::Error> error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(upload.send(&error, 1.5), nullptr);
  // Far below the 200 s the trickle takes to the end, so it holds on a loaded machine too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // Checked with ASSERT because the next line dereferences the error.
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), platform::kURLErrorTimedOut);
}

}  // namespace
