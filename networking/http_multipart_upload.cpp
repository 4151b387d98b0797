// Multipart form upload; contract in http_multipart_upload.h.
#include "networking/http_multipart_upload.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/urlsession/url_session.h"
#include "support/brindle/random.h"

using platform::Ref;

namespace {

// Names go inside quotes in a part's header line, so characters that could end the quotes or the
// line must not appear raw: a quote becomes %22 and a line feed %0A.
std::string encoded(const std::string& text) {
  return platform::percentEncode(text, platform::CharacterSet::URLQueryAllowed());
}

void append(std::string& out, const Ref<platform::Data>& data) {
  if (data) out.append(reinterpret_cast<const char*>(data->bytes().data()), data->length());
}

/// Collects one request task's outcome and wakes the waiting sender.
class UploadWaiter final : public platform::URLSessionDataDelegate {
 public:
  // The callbacks come on the session's queue while the sender waits on its own thread, so the
  // outcome is written and read under the mutex.
  void didReceiveResponse(platform::URLSession*, const Ref<platform::URLSessionTask>&,
                          const Ref<platform::HTTPURLResponse>& response, long long) override {
    platform::MutexLock lock(mutex_);
    response_ = response;
  }
  void didReceiveData(platform::URLSession*, const Ref<platform::URLSessionTask>&,
                      const std::vector<Ref<platform::Data>>& ranges) override {
    platform::MutexLock lock(mutex_);
    for (const auto& range : ranges) body_->append(range->bytes().data(), range->length());
  }
  void didCompleteWithError(platform::URLSession*, const Ref<platform::URLSessionTask>&,
                            const Ref<platform::Error>& error) override {
    platform::MutexLock lock(mutex_);
    error_ = error;
    done_ = true;
    finished_.notify_all();
  }
  void wait() {
    platform::UniqueLock lock(mutex_);
    // The flag also covers a completion that came before the wait began, and wake-ups without a
    // cause.
    finished_.wait(lock, [&] { return done_; });
  }
  Ref<platform::HTTPURLResponse> response() {
    platform::MutexLock lock(mutex_);
    return response_;
  }
  Ref<platform::Error> error() {
    platform::MutexLock lock(mutex_);
    return error_;
  }
  // Gives the buffer itself, not a copy, so it is to be read only after wait() has returned.
  Ref<platform::Data> body() {
    platform::MutexLock lock(mutex_);
    return body_;
  }

 private:
  platform::Mutex mutex_;
  platform::CondVar finished_;
  bool done_ = false;
  Ref<platform::HTTPURLResponse> response_;
  // Made up front, so a response without a body gives empty data rather than null.
  Ref<platform::MutableData> body_ = std::make_shared<platform::MutableData>();
  Ref<platform::Error> error_;
};

}  // namespace

HTTPMultipartUpload::HTTPMultipartUpload(Ref<platform::URL> url)
    : url_(std::move(url)), boundary_(multipartBoundary()) {}

// Eight random bytes written as 16 hexadecimal digits make a clash with the content very unlikely;
// the content is not searched for the boundary.
std::string HTTPMultipartUpload::multipartBoundary() {
  uint32_t words[2];
  brindle::readSecureRandomBytes(words, sizeof words);
  char text[64];
  std::snprintf(text, sizeof text, "---------------------------%08X%08X", words[0], words[1]);
  return text;
}

// The copy shields the request from later changes to the caller's dictionary, and null becomes an
// empty one so that building the request can enumerate it.
void HTTPMultipartUpload::setParameters(const Ref<platform::Dictionary>& parameters) {
  parameters_ = parameters ? platform::cast<platform::Dictionary>(parameters->copy()) : platform::dict({});
}

void HTTPMultipartUpload::setHeaders(const Ref<platform::Dictionary>& headers) {
  headers_ = headers ? platform::cast<platform::Dictionary>(headers->copy()) : platform::dict({});
}

void HTTPMultipartUpload::addFileUploadAttachment(const Ref<FileUploadAttachment>& attachment) {
  // Files are keyed by form name: a second attachment with the same name replaces the first.
  if (attachment) files_->setObject(attachment, attachment->name());
}

Ref<platform::Data> HTTPMultipartUpload::formDataForKey(const std::string& key, const platform::Id& value) const {
  return platform::dataOf("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + encoded(key) +
                          "\"\r\n\r\n" + platform::describe(value) + "\r\n");
}

Ref<platform::Data> HTTPMultipartUpload::formDataForFileUploadAttachment(const FileUploadAttachment& attachment) const {
  std::string out = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + encoded(attachment.name()) +
                    "\"; filename=\"" + encoded(attachment.filename()) + "\"\r\nContent-Type: " +
                    attachment.contentType() + "\r\n\r\n";
  append(out, attachment.contents());
  out += "\r\n";
  return platform::dataOf(out);
}

platform::URLRequest HTTPMultipartUpload::urlRequestWithTimeoutInterval(double timeoutInterval) const {
  platform::URLRequest request;
  request.url = url_;
  request.timeoutInterval = timeoutInterval;
  headers_->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    request.headerFields.emplace_back(platform::describe(key), platform::describe(value));
  });
  // Must name the same boundary as the parts; it is fixed per object, so a repeated send uses it
  // again.
  request.headerFields.emplace_back("Content-type", "multipart/form-data; boundary=" + boundary_);
  std::string body;
  parameters_->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    append(body, formDataForKey(platform::describe(key), value));
  });
  files_->enumerateKeysAndObjects([&](const platform::Id&, const platform::Id& value, bool&) {
    if (auto attachment = platform::cast<FileUploadAttachment>(value)) append(body, formDataForFileUploadAttachment(*attachment));
  });
  // The two extra dashes after the boundary mark the end of the form; with no parameters and no
  // files this line is the whole body.
  body += "--" + boundary_ + "--\r\n";
  request.httpBody = platform::dataOf(body);
  request.httpMethod = "POST";
  return request;
}

// Blocks the calling thread until the task ends. Null means failure for a network URL, but a file
// URL gives null on success as well, so there only `error` tells the two apart. An HTTP error
// status is no failure here: the body is returned and the caller has to look at the response.
Ref<platform::Data> HTTPMultipartUpload::send(Ref<platform::Error>* error, double timeoutInterval) {
  platform::URLRequest request = urlRequestWithTimeoutInterval(timeoutInterval);
  response_ = nullptr;
  if (error) *error = nullptr;
  if (url_ && url_->scheme() && *url_->scheme() == "file") {
    // A file URL gets the body alone, without the request's headers.
    const auto& body = request.httpBody->bytes();
    Ref<platform::Error> writeError;
    if (!platform::fs::writeFile(url_->path(), std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                 true, &writeError) &&
        error) {
      *error = writeError;
    }
    return nullptr;
  }
  // A session of the chosen (else the shared session's) configuration, whose delegate collects
  // the outcome; the completion arrives on the session's own queue, never on the caller's.
  // The request's time-out bounds the whole wait, not only each idle stretch of it.
  platform::URLSessionConfiguration configuration =
      sessionConfiguration_ ? *sessionConfiguration_ : platform::URLSession::sharedSession()->configuration();
  // The smaller value wins: 5 seconds configured and 30 asked for stays 5, while 60 configured
  // becomes 30.
  configuration.timeoutIntervalForResource = std::min(configuration.timeoutIntervalForResource, timeoutInterval);
  auto waiter = std::make_shared<UploadWaiter>();
  auto session = std::make_shared<platform::URLSession>(configuration, waiter, nullptr);
  session->dataTaskWithRequest(std::move(request))->resume();
  waiter->wait();
  // A URL session holds its delegate until it is invalidated, so without this call each send would
  // leave a session and its waiter behind.
  session->finishTasksAndInvalidate();
  response_ = waiter->response();
  if (auto failed = waiter->error()) {
    if (error) *error = failed;
    return nullptr;
  }
  return waiter->body();
}
