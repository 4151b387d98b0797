// The extension batch uploader against a loopback server, in a process set up as a test run (the
// test switch, the sandbox override naming the server, a bundle with a logging app id, the tests'
// registry with a client token and a current user): both roads, compression, and the verdicts that
// decide whether a batch may be deleted. Its own main sets the environment before anything reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "analytics/analytics_test_plugins.h"
#include "analytics/extension_batch_upload.h"
#include "foundation/data_compression.h"
#include "foundation/host_app_identity.h"
#include "platform/app/container_folders.h"
#include "platform/app/user_defaults.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/process/test_process.h"
#include "platform/urlsession/loopback_http_server.h"

namespace {

using platform::Ref;
using testsupport::LoopbackHTTPServer;

LoopbackHTTPServer* gServer = nullptr;
constexpr const char* kUser = "4";

/// Where the uploader reads experiments: the "app" group's suite, else the standard defaults.
void setExperiment(const std::string& name, bool on) {
  auto group = foundation::KORUAppGroupCreate("app");
  auto defaults = group ? group->userDefaults() : platform::UserDefaults::standard();
  defaults->setObject(on ? platform::Id(platform::boolean(true)) : nullptr, "extension_mc_proxy." + name + "." + kUser);
}

Ref<KVAnalyticsBatch> batch() {
  KVStructuredLogEventMetadata metadata;
  metadata.timestamp = 1700000000;
  metadata.eventTag = 0x80000000;
  auto event = KVAnalyticsEvent::withPayload("ev", platform::dict({{"k", "v"}}), metadata);
  return std::make_shared<KVAnalyticsBatch>(event, KVStructuredLogBatchMetadata{});
}

std::pair<bool, Ref<platform::Error>> upload(const KVAnalyticsExperimentValues& settings) {
  std::promise<std::pair<bool, Ref<platform::Error>>> done;
  KVAnalyticsExtensionBatchUpload(batch(), &settings, [&](bool success, const platform::Id& error) {
    done.set_value({success, platform::cast<platform::Error>(error)});
  });
  auto future = done.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

std::string bodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

class ExtensionUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    analytics_test::setCurrentUserIdentity(KVAnalyticsUserIdentity{kUser, {}, {}, {}, {}});
    setExperiment("enable_analytics_upload_body_compression", false);
    setExperiment("enable_background_url_session_analytics_uploads", false);
  }
};

TEST_F(ExtensionUpload, BothRoadsDeliverOnlyOnA2xxJSONAnswer) {
  struct Case {
    const char* name;
    std::string reply;
    bool success;
  };
  const Case cases[] = {
      {"200 JSON", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", true},
      {"500", "HTTP/1.0 500 Oops\r\nContent-Length: 2\r\n\r\n{}", false},
      {"200 not JSON", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", false},
  };
  for (bool background : {false, true}) {
    setExperiment("enable_background_url_session_analytics_uploads", background);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (background ? " (background)" : ""));
      gServer->on("/logging_client_events", {c.reply});
      const int before = gServer->requestCount();
      auto [success, error] = upload(KVAnalyticsExperimentValues{});
      EXPECT_EQ(success, c.success);
      EXPECT_EQ(static_cast<bool>(error), !c.success);
      EXPECT_EQ(gServer->requestCount(), before + 1);
      const std::string sent = gServer->lastRequest();
      EXPECT_EQ(sent.rfind("POST /logging_client_events ", 0), 0u);
      EXPECT_NE(sent.find("Authorization: OAuth 77|test-client-token\r\n"), std::string::npos) << sent;
      auto json = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(bodyOf(sent)));
      ASSERT_TRUE(json);
      EXPECT_TRUE(json->objectForKey("sdk")->isEqual(*platform::str("ios")));
    }
  }
  // The background road's file is gone once the task is made.
  auto left = platform::fs::contentsOfDirectory(platform::fs::temporaryDirectory()).value_or(std::vector<std::string>{});
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(ExtensionUpload, CompressedBodiesAndTheLenientVerdict) {
  setExperiment("enable_analytics_upload_body_compression", true);
  gServer->on("/logging_client_events", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
  EXPECT_TRUE(upload(KVAnalyticsExperimentValues{}).first);
  const std::string sent = gServer->lastRequest();
  EXPECT_NE(sent.find("Content-Encoding: gzip\r\n"), std::string::npos);
  auto inflated = foundation::newDataByDecompressingWithGZIP(*platform::dataOf(std::string_view(bodyOf(sent))));
  ASSERT_TRUE(inflated);
  EXPECT_TRUE(platform::JSONSerialization::JSONObjectWithData(*inflated));

  // With invalid answers not handled as failures, a 500 is a NO without an error.
  KVAnalyticsExperimentValues lenient;
  lenient.handleInvalidResponsesAsFailedUploadsInNSE = false;
  gServer->on("/logging_client_events", {"HTTP/1.0 500 Oops\r\nContent-Length: 0\r\n\r\n"});
  auto [success, error] = upload(lenient);
  EXPECT_FALSE(success);
  EXPECT_FALSE(error);
}

}  // namespace

int main(int argc, char** argv) {
  LoopbackHTTPServer server;
  gServer = &server;
  const std::string root = testsupport::prepareTestProcess(
      platform::dict({{"CFBundleIdentifier", "com.example.uploadtest"}, {"HalvernLoggingAppID", "77"}}),
      "127.0.0.1:" + std::to_string(server.port()));
  if (root.empty()) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  (void)platform::fs::removeItem(root);
  return status;
}
