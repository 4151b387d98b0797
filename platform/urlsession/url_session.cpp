// See url_session.h.
#include "platform/urlsession/url_session.h"

#include <curl/curl.h>

#include <cerrno>

#include <memory>
#include <sstream>
#include <string>

#include "platform/app/container_folders.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/files/file_system.h"
#include "platform/files/temporary_file.h"
#include "platform/objects/uuid.h"
#include "platform/process/process_info.h"
#include "platform/process/shared_library.h"
#include "platform/urlsession/url_session_internal.h"

namespace platform {

using urlsession_internal::urlError;

namespace urlsession_internal {

namespace {
// libcurl's ABI name.
constexpr const char* kCurlLibrary = "libcurl.so.4";
}  // namespace

const CurlLibrary& curlLibrary() {
  static const CurlLibrary* const loaded = [] {
    auto* c = new CurlLibrary;  // never destroyed: transfers may run on other threads while the process ends
    c->library = SharedLibrary::open(kCurlLibrary, c->error);
    const SharedLibrary* l = c->library.get();
    std::string& e = c->error;
    if (l && l->bind(c->globalInit, "curl_global_init", e) && l->bind(c->easyInit, "curl_easy_init", e) &&
        l->bind(c->setopt, "curl_easy_setopt", e) && l->bind(c->perform, "curl_easy_perform", e) &&
        l->bind(c->getinfo, "curl_easy_getinfo", e) && l->bind(c->cleanup, "curl_easy_cleanup", e) &&
        l->bind(c->strerror, "curl_easy_strerror", e) && l->bind(c->slistAppend, "curl_slist_append", e) &&
        l->bind(c->slistFreeAll, "curl_slist_free_all", e) && l->bind(c->multiInit, "curl_multi_init", e) &&
        l->bind(c->multiAddHandle, "curl_multi_add_handle", e) &&
        l->bind(c->multiRemoveHandle, "curl_multi_remove_handle", e) &&
        l->bind(c->multiPerform, "curl_multi_perform", e) && l->bind(c->multiInfoRead, "curl_multi_info_read", e) &&
        l->bind(c->multiPoll, "curl_multi_poll", e) && l->bind(c->multiWakeup, "curl_multi_wakeup", e) &&
        l->bind(c->pause, "curl_easy_pause", e)) {
      if (c->globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) e = std::string(kCurlLibrary) + ": cannot be initialised";
    } else if (e.empty()) {
      e = std::string(kCurlLibrary) + ": cannot be loaded";
    }
    return c;
  }();
  return *loaded;
}

Ref<Error> libraryMissingError(const CurlLibrary& library, const Ref<platform::URL>& url) {
  return urlError(kURLErrorUnknown, unloadableLibraryText("The network library", library.error), url);
}

Ref<Error> urlError(long long code, const std::string& description, const Ref<platform::URL>& url) {
  auto userInfo = MutableDictionary::make();
  userInfo->setObject(str(description), "NSLocalizedDescription");
  if (url) userInfo->setObject(str(url->absoluteString()), "NSErrorFailingURLStringKey");
  return Error::make(kURLErrorDomain, code, userInfo);
}

Ref<Error> lackOfResourcesError(int posixCode, const std::string& description, const Ref<platform::URL>& url) {
  auto userInfo = MutableDictionary::make();
  userInfo->setObject(str(description), "NSLocalizedDescription");
  if (url) userInfo->setObject(str(url->absoluteString()), "NSErrorFailingURLStringKey");
  userInfo->setObject(Error::make(fs::kPOSIXErrorDomain, posixCode), Error::kUnderlyingErrorKey);
  return Error::make(kURLErrorDomain, kURLErrorUnknown, userInfo);
}

long long codeForCurlResult(CURLcode result) {
  switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL: return kURLErrorUnsupportedURL;
    case CURLE_URL_MALFORMAT: return kURLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_HOST: return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT: return kURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return kURLErrorTimedOut;
    case CURLE_TOO_MANY_REDIRECTS: return kURLErrorHTTPTooManyRedirects;
    case CURLE_FILESIZE_EXCEEDED: return kURLErrorDataLengthExceedsMaximum;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return kURLErrorSecureConnectionFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return kURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY: return kURLErrorBadServerResponse;
    default: return kURLErrorUnknown;
  }
}

}  // namespace urlsession_internal

URLSessionTestTransport URLSessionTestTransport::fromEnvironment() {
  URLSessionTestTransport transport;
  const Ref<Dictionary> environment = ProcessInfo::environment();
  if (!ProcessInfo::isTestingEnvironment(*environment)) return transport;
  auto value = [&](const char* name) {
    auto text = cast<String>(environment->objectForKey(name));
    return text ? text->utf8() : std::string();
  };
  transport.allowLoopbackHTTP = value("KV_TEST_ALLOW_LOOPBACK_HTTP") == "1";
  transport.extraCAFile = value("KV_TEST_CA_FILE");
  std::stringstream entries(value("KV_TEST_RESOLVE"));
  for (std::string entry; std::getline(entries, entry, ',');) {
    if (!entry.empty()) transport.resolve.push_back(entry);
  }
  return transport;
}

namespace {
/// The file a transfer task's delegate has the transfer process write the body into; -1 when none.
int transferBodyFileOf(const std::shared_ptr<URLSessionDataDelegate>& delegate);
}  // namespace

void URLSessionTransferTask::resume() {
  Ref<URLSession> session;
  Ref<URLSessionRequestTask> task;
  bool cancelled = false;
  {
    platform::MutexLock lock(mutex_);
    if (resumed_) return;
    resumed_ = true;
    cancelled = cancelled_;
    // A session of its own, on whose delegate queue the completion runs.
    std::shared_ptr<URLSessionDataDelegate> delegate = makeDelegate();
    const int bodyFile = transferBodyFileOf(delegate);
    session = std::make_shared<URLSession>(configuration_, std::move(delegate), nullptr);
    session->inTransferProcess_ = true;
    session->transferBodyFile_ = bodyFile;
    URLRequest request;
    request.url = url_;
    request.timeoutInterval = configuration_.timeoutIntervalForRequest;
    request.acceptsContentCoding = acceptsContentCoding();
    task = request_ = session->dataTaskWithRequest(std::move(request));
  }
  if (cancelled) {
    task->cancel();
  } else {
    task->resume();
  }
  session->finishTasksAndInvalidate();  // the session goes once its one task has completed
}

void URLSessionTransferTask::cancel() {
  Ref<URLSessionRequestTask> task;
  {
    platform::MutexLock lock(mutex_);
    cancelled_ = true;
    task = request_;
  }
  if (task) task->cancel();
}

namespace {

/// Collects a data task's body and hands it to the completion when the request task ends. The
/// session's byte cap bounds the body (the driver stops the transfer past it).
class DataTaskDelegate final : public URLSessionDataDelegate {
 public:
  DataTaskDelegate(std::weak_ptr<URLSessionDataTask> owner, URLSessionDataTask::Completion completion)
      : owner_(std::move(owner)), completion_(std::move(completion)) {}

  void didReceiveResponse(URLSession*, const Ref<URLSessionTask>&, const Ref<HTTPURLResponse>& response,
                          long long) override {
    response_ = response;
    if (auto owner = owner_.lock()) owner->setResponse(response);
  }
  void didReceiveData(URLSession*, const Ref<URLSessionTask>&, const std::vector<Ref<Data>>& ranges) override {
    for (const auto& range : ranges) body_.append(reinterpret_cast<const char*>(range->bytes().data()), range->length());
  }
  void didCompleteWithError(URLSession*, const Ref<URLSessionTask>&, const Ref<Error>& error) override {
    URLSessionDataTask::Completion completion = std::move(completion_);
    if (!completion) return;
    if (error) return completion(nullptr, nullptr, error);
    completion(dataOf(std::move(body_)), response_, nullptr);
  }

 private:
  // The events come one at a time on the session's serial delegate queue.
  std::weak_ptr<URLSessionDataTask> owner_;
  URLSessionDataTask::Completion completion_;
  Ref<HTTPURLResponse> response_;
  std::string body_;
};

/// Streams a download task's body into a file of the temporary directory. The file is made
/// without a name (where the file system allows; a temporary name otherwise) and gets its name
/// only once the whole body is in it. The transfer process writes the body into the file itself
/// (bodyFile: its descriptor is handed to the process), so that the bytes are not copied through
/// the pipe and this process; they come here as data only when the file could not be made.
class DownloadTaskDelegate final : public URLSessionDataDelegate {
 public:
  DownloadTaskDelegate(std::weak_ptr<URLSessionDownloadTask> owner, Ref<platform::URL> url,
                       URLSessionDownloadTask::Completion completion)
      : owner_(std::move(owner)), url_(std::move(url)), completion_(std::move(completion)) {
    Ref<Error> error;
    directory_ = fs::temporaryDirectory();
    if (!fs::createDirectory(directory_, true, &error, 0700)) {
      failure_ = urlError(kURLErrorCannotCreateFile, "The download folder cannot be made", url_);
      return;
    }
    // The name is ours alone; nothing from the URL or the response reaches the path.
    const std::string name = "CFNetworkDownload_" + newUUIDString() + ".tmp";
    location_ = directory_ + name;
    if (!file_.create(directory_, name, fs::TemporaryFile::Route::unnamed, 0600)) {
      failure_ = urlError(kURLErrorCannotCreateFile, "The download file cannot be made", url_);
    }
  }

  /// The file the transfer process is to write the body into; -1 when it could not be made.
  [[nodiscard]] int bodyFile() const { return failure_ ? -1 : file_.descriptor(); }

  void didReceiveResponse(URLSession*, const Ref<URLSessionTask>& task, const Ref<HTTPURLResponse>& response,
                          long long) override {
    response_ = response;
    if (auto owner = owner_.lock()) owner->setResponse(response);
    if (failure_) stop(task);
  }
  void didReceiveData(URLSession*, const Ref<URLSessionTask>& task, const std::vector<Ref<Data>>& ranges) override {
    if (failure_) return;
    for (const auto& range : ranges) {
      if (!file_.write(std::string_view(reinterpret_cast<const char*>(range->bytes().data()), range->length()))) {
        failure_ = urlError(kURLErrorCannotWriteToFile, "The downloaded bytes cannot be written", url_);
        stop(task);
        return;
      }
    }
  }
  void didCompleteWithError(URLSession*, const Ref<URLSessionTask>&, const Ref<Error>& error) override {
    URLSessionDownloadTask::Completion completion = std::move(completion_);
    Ref<Error> failure = failure_ ? failure_ : error;
    if (!failure && !file_.keep(location_, false, fs::WriteSync::durable)) {
      failure = urlError(kURLErrorCannotWriteToFile, "The downloaded bytes cannot be written", url_);
      // Kept, but with a name a power cut may undo (its folder's sync failed): a failed download
      // hands over no file, so none stays either.
      (void)fs::removeItem(location_);
    }
    if (failure) {
      file_.discard();
      if (completion) completion(std::string(), nullptr, failure);
      return;  // the file was discarded before: nothing of it is left to do
    }
    if (completion) completion(location_, response_, nullptr);
    (void)fs::removeItem(location_);
    completion = nullptr;  // let go only now that the file is gone (URLSessionDownloadTask::Completion)
  }

 private:
  static void stop(const Ref<URLSessionTask>& task) {
    if (auto request = std::dynamic_pointer_cast<URLSessionRequestTask>(task)) request->cancel();
  }

  // The events come one at a time on the session's serial delegate queue.
  std::weak_ptr<URLSessionDownloadTask> owner_;
  const Ref<platform::URL> url_;
  URLSessionDownloadTask::Completion completion_;
  Ref<HTTPURLResponse> response_;
  std::string directory_;
  fs::TemporaryFile file_;
  std::string location_;  // the file's name once the body is complete
  Ref<Error> failure_;     // what went wrong on this side (the file), reported instead of the cancel
};

int transferBodyFileOf(const std::shared_ptr<URLSessionDataDelegate>& delegate) {
  auto download = std::dynamic_pointer_cast<DownloadTaskDelegate>(delegate);
  return download ? download->bodyFile() : -1;
}

}  // namespace

std::shared_ptr<URLSessionDataDelegate> URLSessionDataTask::makeDelegate() {
  return std::make_shared<DataTaskDelegate>(std::static_pointer_cast<URLSessionDataTask>(shared_from_this()),
                                            std::move(completion_));
}

std::shared_ptr<URLSessionDataDelegate> URLSessionDownloadTask::makeDelegate() {
  return std::make_shared<DownloadTaskDelegate>(std::static_pointer_cast<URLSessionDownloadTask>(shared_from_this()),
                                                url_, std::move(completion_));
}

Ref<URLSession> URLSession::sharedSession() {
  // Never destroyed: transfers may still be running on pool threads when the process ends.
  static const auto* shared = new Ref<URLSession>(std::make_shared<URLSession>(URLSessionConfiguration{}));
  return *shared;
}

Ref<URLSessionDownloadTask> URLSession::downloadTaskWithURL(const Ref<platform::URL>& url,
                                                            URLSessionDownloadTask::Completion completion) {
  return std::make_shared<URLSessionDownloadTask>(nextTaskIdentifier_.fetch_add(1), url, configuration_,
                                                  std::move(completion));
}

Ref<URLSessionDataTask> URLSession::dataTaskWithURL(const Ref<platform::URL>& url,
                                                    URLSessionDataTask::Completion completion) {
  return std::make_shared<URLSessionDataTask>(nextTaskIdentifier_.fetch_add(1), url, configuration_,
                                              std::move(completion));
}

bool isLackOfResourcesError(const Error& error) {
  auto underlying = cast<Error>(error.userInfo()->objectForKey(Error::kUnderlyingErrorKey));
  return underlying && underlying->domain() == fs::kPOSIXErrorDomain &&
         (underlying->code() == ENOMEM || underlying->code() == EAGAIN);
}

}  // namespace platform
