// Keyed archiving of requests, bodies and uploads: round trips, the stream body that cannot be
// stored, and archives that try to slip in classes the request does not expect.
#include <gtest/gtest.h>

#include <atomic>

#include "apimodels/user/qm_user.h"
#include "networking/qm_multipart_request_body.h"
#include "networking/qm_url_request.h"
#include "platform/archiving/keyed_archiver.h"

namespace {

using platform::Ref;

// Counts how often the unarchiver builds the unexpected class. It is shared by the whole process,
// so the test that checks it sets it to 0 first.
std::atomic<int> hostileInstances{0};

// Stands for any class an attacker could name in a stored request: registered, but never one a
// request field expects.
class Hostile final : public platform::Object, public platform::Coding {
 public:
  std::string className() const override { return "TSTHostile"; }
  // Must equal the name registered in SetUpTestSuite, because the archive stores this name and the
  // unarchiver looks classes up by it.
  std::string classForCoder() const override { return "TSTHostile"; }
  // Writes no fields: the class name in the archive is all these tests need.
  void encodeWithCoder(platform::Coder&) const override {}
};

// Writes a request's keys with chosen values under "body" and "allHTTPHeaderFields".
class ForgedRequest final : public platform::Object, public platform::Coding {
 public:
  // Either argument may be null, which leaves that field without a usable value, so a test can
  // forge one field at a time.
  ForgedRequest(platform::Id body, platform::Id headers) : body_(std::move(body)), headers_(std::move(headers)) {}
  std::string className() const override { return "ForgedRequest"; }
  // The archive names the real request class, so the real decoder reads what this class wrote.
  std::string classForCoder() const override { return "QMURLRequest"; }
  void encodeWithCoder(platform::Coder& coder) const override {
    // The key names here and below have to match the ones the request decoder reads. A misspelt
    // key would look like an absent field and the test would pass without checking anything.
    coder.encodeObject(platform::URL::withString("https://example.com/a"), "URL");
    coder.encodeInt64(1, "HTTPMethod");
    coder.encodeObject(body_, "body");
    coder.encodeObject(headers_, "allHTTPHeaderFields");
    coder.encodeObject(platform::num(7), "module");  // wrong class: reads as no module
  }

 private:
  platform::Id body_, headers_;
};

class RequestCodingTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The classes must be registered before anything
  // is unarchived, since the unarchiver finds them by name.
  static void SetUpTestSuite() {
    QMURLRequest::registerCodingClasses();
    QMDataUpload::registerCodingClass();
    // The class is registered on purpose. With an unknown name the unarchiver could not build it
    // in any case, and a count of 0 would prove nothing about the check on expected classes.
    platform::CodingRegistry::registerClass("TSTHostile", "NSObject", [](const platform::Coder&) -> platform::Id {
      ++hostileInstances;
      return std::make_shared<Hostile>();
    });
  }

  // Archives an object and reads it back as className. The result is null when archiving fails,
  // when the unarchiver refuses the data, or when the decoded root is not a T. The error pointer
  // is optional and serves both steps.
  template <typename T>
  static Ref<T> roundTrip(const platform::Id& object, const std::string& className,
                          Ref<platform::Error>* error = nullptr) {
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(object, error);
    if (!data) return nullptr;
    return platform::cast<T>(platform::KeyedUnarchiver::unarchivedObjectOfClass(className, *data, error));
  }
};

// Sets the fields to values that differ from the defaults, so that a field lost on the way shows
// up as a changed value.
TEST_F(RequestCodingTest, RequestKeepsItsArchivedFields) {
  auto request = QMURLRequest::make(platform::URL::withString("https://example.com/p?a=1"), 1, "feed", true);
  request->setValue("v", "X-Test");
  request->setHTTPBody(platform::dataOf(std::string_view("abc")));
  request->postBodyContents =
      QMAPIPostBodyContents::make(platform::dict({{"k", 1}}), platform::dict({{"k", "1"}}), platform::dict({}), true);
  request->loggingProperties->setObject(platform::str("p"), "lp");
  request->loggingDict = platform::dict({{"ld", "x"}});
  request->loggingFriendlyPath = platform::str("/friendly");
  request->usersToAuthenticate = platform::arr({std::make_shared<QMUser>("42")});
  request->experimentalRunWithQOS = 2;
  request->stripSoftMatchableUserIdentifiableInformation = true;
  request->isAutoRedirectRequest = true;
  request->isTrRerouteRequest = true;
  request->joinURLType = 3;
  request->useBodyCompression = true;

  auto decoded = roundTrip<QMURLRequest>(request, "QMURLRequest");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->URL->absoluteString(), "https://example.com/p?a=1");
  EXPECT_EQ(decoded->HTTPMethod, 1u);
  EXPECT_EQ(decoded->module, "feed");
  EXPECT_TRUE(decoded->forceQMAPIHeaders);
  // Compares contents, since decoding builds new objects.
  EXPECT_TRUE(platform::isEqual(decoded->allHTTPHeaderFields(), request->allHTTPHeaderFields()));
  decoded->setValue("w", "X-Added");  // the headers come back mutable
  EXPECT_EQ(decoded->body->subtype(), QMHTTPBody::kData);
  EXPECT_EQ(platform::describe(decoded->body->dataBodyData()), platform::describe(platform::dataOf(std::string_view("abc"))));
  EXPECT_TRUE(platform::isEqual(decoded->postBodyContents, request->postBodyContents));
  EXPECT_TRUE(platform::isEqual(decoded->loggingProperties, request->loggingProperties));
  // Like the headers, the logging properties must come back as a dictionary that can still be
  // changed.
  decoded->loggingProperties->setObject(platform::str("q"), "more");
  EXPECT_TRUE(platform::isEqual(decoded->loggingDict, request->loggingDict));
  EXPECT_EQ(decoded->loggingFriendlyPath->utf8(), "/friendly");
  ASSERT_TRUE(decoded->usersToAuthenticate);
  EXPECT_TRUE(platform::isEqual(decoded->usersToAuthenticate, request->usersToAuthenticate));
  EXPECT_EQ(decoded->experimentalRunWithQOS, 2);
  EXPECT_TRUE(decoded->stripSoftMatchableUserIdentifiableInformation);
  EXPECT_TRUE(decoded->isAutoRedirectRequest);
  EXPECT_TRUE(decoded->isTrRerouteRequest);
  // Written but not read back.
  EXPECT_EQ(decoded->joinURLType, 0u);
  EXPECT_FALSE(decoded->useBodyCompression);

  // A request made from a URL alone comes back with its defaults: the module is "unknown", and the
  // body and the logging properties are empty objects, not null.
  auto bare = roundTrip<QMURLRequest>(QMURLRequest::make(platform::URL::withString("https://example.com")), "QMURLRequest");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->module, "unknown");
  EXPECT_EQ(bare->body->subtype(), QMHTTPBody::kEmpty);
  EXPECT_EQ(bare->loggingProperties->count(), 0u);
}

// Turns each decoded body into a short text that holds its kind and its payload, and compares that
// with the expected text.
TEST_F(RequestCodingTest, BodiesRoundTripByKind) {
  auto file = platform::URL::withString("file:///tmp/upload.bin");
  // The text is what match reports after decoding, not the kind that was asked for: a data body
  // made from null data counts as empty.
  struct Case {
    Ref<QMHTTPBody> body;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {QMHTTPBody::empty(), "empty"},
      {QMHTTPBody::dataBodyWithData(nullptr), "empty"},
      {QMHTTPBody::dataBodyWithData(platform::dataOf(std::string_view("xy"))), "data 2"},
      {QMHTTPBody::fileURLWithFileURL(file), "file file:///tmp/upload.bin"},
      {QMHTTPBody::tailingFileURLWithFileURL(file, 5, 6, 7, 8), "tailing file:///tmp/upload.bin 5 6 7 8"},
      // A tail from the file's first byte stays a bounded tail, not the whole file.
      {QMHTTPBody::tailingFileURLWithFileURL(file, 0, 6, 7, 8), "tailing file:///tmp/upload.bin 0 6 7 8"},
  };
  for (const auto& [body, expected] : cases) {
    auto decoded = roundTrip<QMHTTPBody>(body, "QMHTTPBody");
    ASSERT_TRUE(decoded) << expected;
    std::string seen;
    // match needs a handler for each kind, so the stream handler is given although no case here
    // has a stream.
    decoded->match([&] { seen = "empty"; }, [&](const auto& data) { seen = "data " + std::to_string(data->length()); },
                   [&](const auto&) { seen = "stream"; }, [&](const auto& url) { seen = "file " + url->absoluteString(); },
                   [&](const auto& url, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
                     // The four numbers are written in the order received. Since 5, 6, 7 and 8
                     // differ, two fields swapped in the archive would show.
                     seen = "tailing " + url->absoluteString() + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                            std::to_string(c) + " " + std::to_string(d);
                   });
    EXPECT_EQ(seen, expected);
  }
}

// A stream body holds a function that makes the stream, and a function has no stored form.
// Archiving has to fail with an error instead of leaving the body out.
TEST_F(RequestCodingTest, StreamBodyAndUnbuiltBodyCannotBeArchived) {
  auto stream = QMHTTPBody::streamGeneratorBodyWithHttpBodyGenerator([] { return nullptr; });
  auto request = QMURLRequest::make(platform::URL::withString("https://example.com"), 1);
  request->body = stream;
  // Tries the body alone and the request that holds it: a failure in the nested body must fail the
  // whole request.
  for (const platform::Id& object : {platform::Id(stream), platform::Id(request)}) {
    // Declared inside the loop, so the second object cannot pass on the error left by the first.
    Ref<platform::Error> error;
    EXPECT_FALSE(platform::KeyedArchiver::archivedDataWithRootObject(object, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error->code(), platform::kCoderInvalidValueError);
  }

  // A body whose compression failed must not be stored as an empty one that would later be sent.
  auto unbuilt = QMURLRequest::make(platform::URL::withString("https://example.com"), 1);
  // Setting bodyError marks the body as unbuilt, while the body object itself still looks empty.
  // The encoder therefore has to check the error and not just the body.
  unbuilt->bodyError = platform::Error::make("NSURLErrorDomain", -1, nullptr);
  Ref<platform::Error> error;
  EXPECT_FALSE(platform::KeyedArchiver::archivedDataWithRootObject(unbuilt, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::kCoderInvalidValueError);
}

// A missing file name must come back as missing and not as an empty string, which is why optionals
// are compared.
TEST_F(RequestCodingTest, DataUploadRoundTripsWithAndWithoutFileName) {
  for (const auto& filename : {std::optional<std::string>("a.png"), std::optional<std::string>()}) {
    auto upload = std::make_shared<QMDataUpload>(platform::dataOf(std::string_view("PNG")), "image/png", filename);
    auto decoded = roundTrip<QMDataUpload>(upload, "QMDataUpload");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->length(), 3u);
    EXPECT_EQ(decoded->mimeType(), "image/png");
    EXPECT_EQ(decoded->filename(), filename);
  }
}

TEST_F(RequestCodingTest, HostileClassesAreNeverInstantiated) {
  // Clears the count, so the check near the end covers this test alone.
  hostileInstances = 0;
  auto hostile = std::make_shared<Hostile>();

  // In a field of its own it reads as absent and the request is still built.
  auto request = roundTrip<QMURLRequest>(std::make_shared<ForgedRequest>(hostile, nullptr), "QMURLRequest");
  // The unexpected class sits in the body field only. That field is dropped, and the rest of the
  // request is still decoded.
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body->subtype(), QMHTTPBody::kEmpty);
  // The forged module is the number 7 and not text, so it falls back to the default name.
  EXPECT_EQ(request->module, "unknown");

  // Inside a collection, or in place of the root, it refuses the whole archive.
  Ref<platform::Error> error;
  // Here the object is the value of a header entry. The dictionary is not returned without it; the
  // archive is refused as corrupt.
  EXPECT_FALSE(roundTrip<QMURLRequest>(std::make_shared<ForgedRequest>(nullptr, platform::dict({{"X", hostile}})),
                                       "QMURLRequest", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::kCoderReadCorruptError);
  // Cleared so that the next check sees only the error of the next call.
  error = nullptr;
  // The root names a registered class, but not the one asked for.
  EXPECT_FALSE(roundTrip<QMURLRequest>(hostile, "QMURLRequest", &error));
  EXPECT_TRUE(error);
  // A body archive is no request either.
  EXPECT_FALSE(roundTrip<QMURLRequest>(QMHTTPBody::empty(), "QMURLRequest"));

  // Shows that the class is checked before the factory runs. If an object were built first and
  // then thrown away, the result would still be null but this count would not be 0.
  EXPECT_EQ(hostileInstances.load(), 0);

  // Header entries that are not text to text are dropped.
  auto mixed = roundTrip<QMURLRequest>(
      std::make_shared<ForgedRequest>(nullptr, platform::dict({{"X-Ok", "1"}, {"X-Number", 2}})), "QMURLRequest");
  ASSERT_TRUE(mixed);
  // The entry with the number 2 is gone and the text entry stays, so one wrong value does not cost
  // the other headers.
  EXPECT_EQ(mixed->allHTTPHeaderFields()->count(), 1u);
  EXPECT_EQ(mixed->valueForHTTPHeaderField("X-Ok"), "1");
}

}  // namespace
