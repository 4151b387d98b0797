// See url_session.h.
#include "platform/urlsession/url_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "platform/core/file_system.h"
#include "platform/core/shared_library.h"
#include "platform/core/uuid.h"
#include "platform/dispatch/queue.h"

namespace platform {

namespace {

// libcurl's ABI name. The library (and the TLS, compression and name libraries it brings) is
// opened on the first transfer: a run that never downloads never loads or relocates it.
constexpr const char* kCurlLibrary = "libcurl.so.4";

/// The libcurl functions a transfer uses, taken from the library once it is opened.
struct Curl {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  std::unique_ptr<SharedLibrary> library;
  std::string error;  // why libcurl cannot be used; empty when it can
};

/// libcurl, opened and initialised on first use (once per process, whatever the outcome).
const Curl& curl() {
  static const Curl* const loaded = [] {
    auto* c = new Curl;  // never destroyed: transfers may run on pool threads while the process ends
    c->library = SharedLibrary::open(kCurlLibrary, c->error);
    if (c->library && c->library->bind(c->globalInit, "curl_global_init", c->error) &&
        c->library->bind(c->easyInit, "curl_easy_init", c->error) &&
        c->library->bind(c->setopt, "curl_easy_setopt", c->error) &&
        c->library->bind(c->perform, "curl_easy_perform", c->error) &&
        c->library->bind(c->getinfo, "curl_easy_getinfo", c->error) &&
        c->library->bind(c->cleanup, "curl_easy_cleanup", c->error) &&
        c->library->bind(c->strerror, "curl_easy_strerror", c->error)) {
      if (c->globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) c->error = std::string(kCurlLibrary) + ": cannot be initialised";
    } else if (c->error.empty()) {
      c->error = std::string(kCurlLibrary) + ": cannot be loaded";
    }
    return c;
  }();
  return *loaded;
}

bool equalsASCIICaseInsensitive(const std::string& a, const char* b) {
  std::string lower = a;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == b;
}

Ref<Error> urlError(long long code, const std::string& description, const Ref<platform::URL>& url) {
  auto userInfo = MutableDictionary::make();
  userInfo->setObject(str(description), "NSLocalizedDescription");
  if (url) userInfo->setObject(str(url->absoluteString()), "NSErrorFailingURLStringKey");
  return Error::make(kURLErrorDomain, code, userInfo);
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

/// What one transfer collects while libcurl runs it: the body goes to memory, or to `file`.
struct Transfer {
  std::string body;
  fs::StreamingFile* file = nullptr;
  size_t received = 0;
  size_t cap = 0;
  bool capExceeded = false;
  bool writeFailed = false;
  Ref<MutableDictionary> headers = MutableDictionary::make();
};

size_t writeBody(char* bytes, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t length = size * count;
  if (length > transfer->cap - transfer->received) {
    transfer->capExceeded = true;
    return 0;  // stops the transfer (CURLE_WRITE_ERROR)
  }
  if (transfer->file != nullptr) {
    if (!transfer->file->append(std::string_view(bytes, length))) {
      transfer->writeFailed = true;
      return 0;
    }
  } else {
    transfer->body.append(bytes, length);
  }
  transfer->received += length;
  return length;
}

std::string trim(std::string text) {
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
  return text;
}

size_t collectHeader(char* bytes, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t length = size * count;
  const std::string line(bytes, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim 1xx): only the last one's fields count.
    transfer->headers = MutableDictionary::make();
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    transfer->headers->setObject(str(trim(line.substr(colon + 1))), trim(line.substr(0, colon)));
  }
  return length;
}


/// What a finished transfer gives its task: a response, or an error.
struct Outcome {
  Ref<HTTPURLResponse> response;
  Ref<Error> error;
};

/// Runs one transfer of `url` into `transfer` on this thread.
Outcome performTransfer(const Ref<platform::URL>& url, const URLSessionConfiguration& configuration, Transfer& transfer) {
  if (!url) return {nullptr, urlError(kURLErrorBadURL, "No URL", nullptr)};
  // Checked before libcurl sees the URL: a push may name any scheme, and only the web may be read.
  if (!isWebURL(*url)) {
    if (url->scheme() && (equalsASCIICaseInsensitive(*url->scheme(), "http") || equalsASCIICaseInsensitive(*url->scheme(), "https"))) {
      return {nullptr, urlError(kURLErrorBadURL, "The URL has no host", url)};
    }
    return {nullptr, urlError(kURLErrorUnsupportedURL, "Only http and https URLs are loaded", url)};
  }

  const Curl& lib = curl();
  if (!lib.error.empty()) {
    return {nullptr, urlError(kURLErrorUnknown, "The network library is missing (" + lib.error + ")", url)};
  }
  CURL* curl = lib.easyInit();
  if (curl == nullptr) return {nullptr, urlError(kURLErrorUnknown, "Cannot start a transfer", url)};
  transfer.cap = configuration.maximumResponseBytes;
  char errorText[CURL_ERROR_SIZE] = {0};
  const auto timeoutMs = static_cast<long>(std::clamp(configuration.timeoutIntervalForResource, 0.001, 86400.0) * 1000);

  lib.setopt(curl, CURLOPT_URL, url->absoluteString().c_str());
  lib.setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  lib.setopt(curl, CURLOPT_MAXREDIRS, configuration.maximumRedirects);
  lib.setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  lib.setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  lib.setopt(curl, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM: we run on pool threads
  lib.setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.cap));
  lib.setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  lib.setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // bodies arrive decoded; the cap counts decoded bytes
  lib.setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  lib.setopt(curl, CURLOPT_WRITEDATA, &transfer);
  lib.setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  lib.setopt(curl, CURLOPT_HEADERDATA, &transfer);
  lib.setopt(curl, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode result = lib.perform(curl);
  long status = 0;
  lib.getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  lib.getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  Ref<platform::URL> responseURL = effective ? platform::URL::withString(effective) : nullptr;
  lib.cleanup(curl);

  if (result != CURLE_OK) {
    if (transfer.capExceeded) {
      return {nullptr, urlError(kURLErrorDataLengthExceedsMaximum, "The response is larger than the session accepts", url)};
    }
    if (transfer.writeFailed) {
      return {nullptr, urlError(kURLErrorCannotWriteToFile, "The downloaded bytes cannot be written", url)};
    }
    const std::string description = errorText[0] != '\0' ? errorText : lib.strerror(result);
    return {nullptr, urlError(codeForCurlResult(result), description, url)};
  }
  return {std::make_shared<HTTPURLResponse>(responseURL ? responseURL : url, status, transfer.headers), nullptr};
}

}  // namespace

void URLSessionTransferTask::resume() {
  if (resumed_.exchange(true)) return;
  auto self = std::static_pointer_cast<URLSessionTransferTask>(shared_from_this());
  dispatch::globalQueue()->async([self] { self->run(); });
}

void URLSessionDataTask::run() {
  Completion completion = std::move(completion_);
  Transfer transfer;
  Outcome outcome = performTransfer(url_, configuration_, transfer);
  if (outcome.response) setResponse(outcome.response);
  if (!completion) return;
  if (outcome.error) return completion(nullptr, nullptr, outcome.error);
  completion(dataOf(std::string_view(transfer.body)), outcome.response, nullptr);
}

void URLSessionDownloadTask::run() {
  Completion completion = std::move(completion_);
  auto fail = [&](const Ref<Error>& error) {
    if (completion) completion(std::string(), nullptr, error);
  };
  Ref<Error> error;
  const std::string directory = fs::temporaryDirectory();
  if (!fs::createDirectory(directory, true, &error, 0700)) {
    return fail(urlError(kURLErrorCannotCreateFile, "The download folder cannot be made", url_));
  }
  // The name is ours alone; nothing from the URL or the response reaches the path.
  const std::string location = directory + "CFNetworkDownload_" + newUUIDString() + ".tmp";
  fs::StreamingFile file;
  if (!file.open(location, 0600)) return fail(urlError(kURLErrorCannotCreateFile, "The download file cannot be made", url_));
  Transfer transfer;
  transfer.file = &file;
  Outcome outcome = performTransfer(url_, configuration_, transfer);
  if (!file.close() && !outcome.error) {
    outcome = {nullptr, urlError(kURLErrorCannotWriteToFile, "The downloaded bytes cannot be written", url_)};
  }
  if (outcome.response) setResponse(outcome.response);
  if (outcome.error) {
    (void)fs::removeItem(location);
    return fail(outcome.error);
  }
  if (completion) completion(location, outcome.response, nullptr);
  (void)fs::removeItem(location);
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

}  // namespace platform
