// See url_session.h.
#include "platform/urlsession/url_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "platform/dispatch/queue.h"

namespace platform {

namespace {

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isFetchableScheme(const Ref<platform::URL>& url) {
  if (!url->scheme()) return false;
  std::string scheme = *url->scheme();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https";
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

/// What one transfer collects while libcurl runs it.
struct Transfer {
  std::string body;
  size_t cap = 0;
  bool capExceeded = false;
  Ref<MutableDictionary> headers = MutableDictionary::make();
};

size_t writeBody(char* bytes, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t length = size * count;
  if (length > transfer->cap - transfer->body.size()) {
    transfer->capExceeded = true;
    return 0;  // stops the transfer (CURLE_WRITE_ERROR)
  }
  transfer->body.append(bytes, length);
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

}  // namespace

void URLSessionDataTask::resume() {
  if (resumed_.exchange(true)) return;
  auto self = std::static_pointer_cast<URLSessionDataTask>(shared_from_this());
  dispatch::globalQueue()->async([self] { self->run(); });
}

void URLSessionDataTask::run() {
  Completion completion = std::move(completion_);
  auto finish = [&](const Ref<Data>& data, const Ref<URLResponse>& response, const Ref<Error>& error) {
    if (completion) completion(data, response, error);
  };
  if (!url_) {
    finish(nullptr, nullptr, urlError(kURLErrorBadURL, "No URL", nullptr));
    return;
  }
  // Checked before libcurl sees the URL: a push may name any scheme, and only the web may be read.
  if (!isFetchableScheme(url_)) {
    finish(nullptr, nullptr, urlError(kURLErrorUnsupportedURL, "Only http and https URLs are loaded", url_));
    return;
  }
  if (!url_->host() || url_->host()->empty()) {
    finish(nullptr, nullptr, urlError(kURLErrorBadURL, "The URL has no host", url_));
    return;
  }

  initialiseCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    finish(nullptr, nullptr, urlError(kURLErrorUnknown, "Cannot start a transfer", url_));
    return;
  }
  Transfer transfer;
  transfer.cap = configuration_.maximumResponseBytes;
  char errorText[CURL_ERROR_SIZE] = {0};
  const auto timeoutMs = static_cast<long>(std::clamp(configuration_.timeoutIntervalForResource, 0.001, 86400.0) * 1000);

  curl_easy_setopt(curl, CURLOPT_URL, url_->absoluteString().c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, configuration_.maximumRedirects);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM: we run on pool threads
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.cap));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // bodies arrive decoded; the cap counts decoded bytes
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  Ref<platform::URL> responseURL = effective ? platform::URL::withString(effective) : nullptr;
  curl_easy_cleanup(curl);

  if (result != CURLE_OK) {
    const long long code = transfer.capExceeded ? kURLErrorDataLengthExceedsMaximum : codeForCurlResult(result);
    std::string description = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    if (transfer.capExceeded) description = "The response is larger than the session accepts";
    finish(nullptr, nullptr, urlError(code, description, url_));
    return;
  }
  auto response = std::make_shared<HTTPURLResponse>(responseURL ? responseURL : url_, status, transfer.headers);
  setResponse(response);
  finish(dataOf(std::string_view(transfer.body)), response, nullptr);
}

Ref<URLSession> URLSession::sharedSession() {
  // Never destroyed: transfers may still be running on pool threads when the process ends.
  static const auto* shared = new Ref<URLSession>(std::make_shared<URLSession>(URLSessionConfiguration{}));
  return *shared;
}

Ref<URLSessionDataTask> URLSession::dataTaskWithURL(const Ref<platform::URL>& url,
                                                    URLSessionDataTask::Completion completion) {
  return std::make_shared<URLSessionDataTask>(nextTaskIdentifier_.fetch_add(1), url, configuration_,
                                              std::move(completion));
}

}  // namespace platform
